// Affinity=Cookie: the cookie found and taken out of a Cookie header, the
// tokens that stand for the targets, and the Set-Cookie line a reply gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "forward/affinity_cookie.h"
#include "support/fake_request.h"

namespace {

// Tests cookie affinity on a farm of three targets, in the order a request meets it: the cookie is
// found and stripped from the header, its value is turned back into a target index, and a reply
// gets a Set-Cookie line when one is due. The settings are filled in directly, so the list
// argument changes only the TargetList text and never the target records. Token gives the other
// tests the value expected for a target, so they hold no fixed token.
ForwardSettings CookieFarm(const char* list = "127.0.0.1:8081,127.0.0.1:8082,[::1]:8083") {
  ForwardSettings settings = FarmSettings({8081, 8082, 8083}, 5);
  strcpy(settings.Targets[2].Name, "::1");
  strcpy(settings.TargetList, list);
  settings.Affinity = AffinityCookie;
  strcpy(settings.AffinityCookieName, "DralinTarget");
  return settings;
}

// AffinityTokenSize counts the terminating NUL, so the string returned is one character shorter
// than the buffer.
std::string Token(const ForwardSettings& settings, int32_t index) {
  char token[AffinityTokenSize];
  MakeAffinityToken(&settings, index, token);
  return token;
}

}  // namespace

TEST(AffinityCookie, FindsAndStripsOnlyItsOwnCookie) {
  struct Case {
    const char* header;
    const char* value;     // what FindCookie gives; nullptr: none
    const char* stripped;  // what StripCookie leaves; nullptr: nothing to strip (-1)
  };
  // Blanks around the name and value are dropped but quotes stay in the value; AffinityTargetOf
  // accepts them later. With duplicates the first value is found, yet every copy is stripped:
  // "DralinTarget=1; DralinTarget=2; a=b=c" gives "1" and leaves "a=b=c".
  const Case cases[] = {
      {"DralinTarget=abc", "abc", ""},
      {"a=1; DralinTarget=abc; b=2", "abc", "a=1; b=2"},
      {"a=1;DralinTarget=abc;b=2", "abc", "a=1; b=2"},
      {"  DralinTarget = \"abc\" ;a=x y", "\"abc\"", "a=x y"},
      {"DralinTarget=1; DralinTarget=2; a=b=c", "1", "a=b=c"},
      {"DralinTarget=; a=1", "", "a=1"},
      {"DralinTarget; a=1", nullptr, "a=1"},  // no value: none to find, still not passed on
      // Names are compared exactly: another letter case, a longer or shorter name.
      {"dralintarget=abc; a=1", nullptr, nullptr},
      {"XDralinTarget=1; DralinTargetX=2; DralinTarge=3", nullptr, nullptr},
      {"a=DralinTarget=1", nullptr, nullptr},
      {"", nullptr, nullptr},
      {";; ;", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const size_t length = strlen(c.header);
    const char* value = nullptr;
    size_t valueLength = 0;
    const bool found = FindCookie(c.header, length, "DralinTarget", &value, &valueLength);
    EXPECT_EQ(found, c.value != nullptr);
    // Both sides are checked because a failed EXPECT above does not stop the test, and a null
    // c.value must not be compared as a string.
    if (found && c.value != nullptr) {
      EXPECT_EQ(std::string(value, valueLength), c.value);
    }
    // Cookies are rejoined with "; " even where the client sent a bare ";", so the room is twice
    // the length plus the NUL. The '#' filler proves that the NUL checked below was written by
    // StripCookie.
    std::string out(2 * length + 1, '#');
    const int64_t kept = StripCookie(c.header, length, "DralinTarget", &out[0]);
    if (c.stripped == nullptr) {
      EXPECT_EQ(kept, -1);
    } else {
      // Zero is a valid result: the cookie stood alone and nothing is left. A negative count must
      // stop here, as the cast to size_t below would make it a huge index.
      ASSERT_GE(kept, 0);
      EXPECT_EQ(out.substr(0, static_cast<size_t>(kept)), c.stripped);
      EXPECT_EQ(out[static_cast<size_t>(kept)], '\0');
    }
  }
}

TEST(AffinityCookie, TokensNameTheirTargetWithoutShowingIt) {
  const ForwardSettings settings = CookieFarm();
  for (int32_t i = 0; i < settings.TargetCount; ++i) {
    SCOPED_TRACE(i);
    const std::string token = Token(settings, i);
    EXPECT_EQ(token.size(), AffinityTokenSize - 1);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token.find(std::to_string(settings.Targets[i].Port)), std::string::npos);
    EXPECT_EQ(token, Token(settings, i));  // the same every time
    EXPECT_EQ(AffinityTargetOf(&settings, token.data(), token.size()), i);
    const std::string quoted = "\"" + token + "\"";
    EXPECT_EQ(AffinityTargetOf(&settings, quoted.data(), quoted.size()), i);
    // Comparing with the earlier indexes is enough to cover every pair: index 2 is checked against
    // 0 and 1.
    for (int32_t j = 0; j < i; ++j) EXPECT_NE(token, Token(settings, j));
  }
  // A record made afresh from the same list (a restart) gives the same tokens.
  const ForwardSettings again = CookieFarm();
  EXPECT_EQ(Token(again, 1), Token(settings, 1));
  // Another list: other tokens, and the old ones name no target of it.
  const ForwardSettings other = CookieFarm("127.0.0.1:8081,127.0.0.1:8082,[::1]:8083*2");
  // Both records hold the same three targets and differ only in the "*2" of the list text, so the
  // tokens must depend on that text.
  for (int32_t i = 0; i < settings.TargetCount; ++i) {
    EXPECT_NE(Token(other, i), Token(settings, i));
    const std::string old = Token(settings, i);
    EXPECT_EQ(AffinityTargetOf(&other, old.data(), old.size()), -1);
  }
  // Forged or garbled values name none.
  const std::string first = Token(settings, 0);
  // The values include one digit too few, one too many, a changed last digit (always a different
  // one, as '0' becomes '1' and others become '0') and an opening quote without its partner.
  for (const std::string& forged :
       {std::string(""), std::string("garbage"), first.substr(1), first + "0",
        std::string(16, '0'), first.substr(0, 15) + (first[15] == '0' ? "1" : "0"),
        std::string("\"") + first, std::string("8081")}) {
    SCOPED_TRACE(forged);
    EXPECT_EQ(AffinityTargetOf(&settings, forged.data(), forged.size()), -1);
  }
}

TEST(AffinityCookie, ThePinningLineIsDueOnlyWhenTheServingTargetIsNotTheCookiesOwn) {
  ForwardSettings settings = CookieFarm();
  const std::string head = "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n";
  const std::string line = "Set-Cookie: DralinTarget=" + Token(settings, 1) + "; Path=/; HttpOnly\r\n";
  struct Case {
    const char* name;
    AffinityMode affinity;
    int32_t cookie;  // the target the request's cookie named
    int32_t served;
    int32_t status;
    bool due;
  };
  const Case cases[] = {
      {"no cookie", AffinityCookie, -1, 1, 200, true},
      {"another target's cookie (its own was down)", AffinityCookie, 0, 1, 302, true},
      {"its own cookie", AffinityCookie, 1, 1, 200, false},
      {"an interim reply", AffinityCookie, -1, 1, 101, false},
      {"no target served", AffinityCookie, -1, -1, 200, false},
      {"another affinity", AffinityClientAddress, -1, 1, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.Affinity = c.affinity;
    FakeRequest request(&settings);
    request.CookieTarget = c.cookie;
    request.ServedTarget = c.served;
    char* const added = AddAffinityCookie(&request, c.status, head.data(), head.size());
    EXPECT_EQ(added != nullptr, c.due);
    if (added != nullptr) {
      // The head's last two bytes are the blank line's CR LF; the new line goes before them, so it
      // becomes the last header.
      EXPECT_EQ(std::string(added), head.substr(0, head.size() - 2) + line + "\r\n");
    }
    // The caller owns the returned block; for cases not due this is free(nullptr), which does
    // nothing.
    free(added);
  }
}
