// The pool of idle target connections: which connection a request gets,
// the bound per target, the idle time, connections closed by their target
// while idle, and many threads taking and giving back at once.
#include "net/connection_pool.h"
#include "net/target_address.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net/socket_services.h"
#include "support/scripted_target.h"
#include "support/socket_seam.h"

namespace {

const PlatformAddress Target = IPv4Address(0x7F000001);
const PlatformAddress Other = IPv4Address(0x7F000002);
// IPv6 keys: one with Target's four bytes, one that differs only in its last.
const PlatformAddress SixLikeTarget = {PlatformIPv6, {127, 0, 0, 1}};
const PlatformAddress SixOther = {PlatformIPv6, {127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const uint16_t Port = 8080;

// Fake sockets 1..Sockets-1: which are readable (closed by their target) and
// how often each was closed.
const int Sockets = 1 << 15;
std::atomic<int> Closed[Sockets];
std::atomic<bool> Readable[Sockets];

void ResetFakes() {
  for (int i = 0; i < Sockets; ++i) {
    Closed[i] = 0;
    Readable[i] = false;
  }
}

uint32_t FakeWait(PlatformSocket socket, uint32_t events, int32_t) {
  return Readable[socket].load() ? events & PlatformSocketReadable : 0;
}
void FakeClose(PlatformSocket socket) { ++Closed[socket]; }

const SocketServices FakeServices = [] {
  SocketServices services = PlatformSocketServices;
  services.Wait = FakeWait;
  services.Close = FakeClose;
  return services;
}();

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFakes();
    pool_ = NewConnectionPool();
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override { FreeConnectionPool(pool_); }

  int ClosedCount() {
    int count = 0;
    for (int i = 0; i < Sockets; ++i) count += Closed[i];
    return count;
  }

  ScopedSocketServices seam_{&FakeServices};
  ConnectionPool* pool_ = nullptr;
};

}  // namespace

TEST_F(ConnectionPoolTest, TakesTheConnectionGivenBackLastForTheSameTargetOnly) {
  EXPECT_EQ(TakeConnection(pool_, Target, Port, 0), PlatformInvalidSocket);
  GiveConnection(pool_, Target, Port, 1, 32, 0);
  GiveConnection(pool_, Other, Port, 2, 32, 0);
  GiveConnection(pool_, Target, Port + 1, 3, 32, 0);
  GiveConnection(pool_, Target, Port, 4, 32, 10);
  GiveConnection(pool_, SixOther, Port, 6, 32, 10);
  GiveConnection(pool_, SixLikeTarget, Port, 5, 32, 10);
  EXPECT_EQ(IdleConnections(pool_, Target, Port), 2u);
  EXPECT_EQ(IdleConnections(pool_, SixLikeTarget, Port), 1u);

  EXPECT_EQ(TakeConnection(pool_, Target, Port, 20), 4);
  EXPECT_EQ(TakeConnection(pool_, Target, Port, 20), 1);
  EXPECT_EQ(TakeConnection(pool_, Target, Port, 20), PlatformInvalidSocket);
  EXPECT_EQ(TakeConnection(pool_, Other, Port, 20), 2);
  EXPECT_EQ(TakeConnection(pool_, Target, Port + 1, 20), 3);
  EXPECT_EQ(TakeConnection(pool_, SixOther, Port, 20), 6);
  EXPECT_EQ(TakeConnection(pool_, SixLikeTarget, Port, 20), 5);
  EXPECT_EQ(ClosedCount(), 0);
}

TEST_F(ConnectionPoolTest, KeepsAtMostTheLimitPerTargetAndClosesTheRest) {
  const struct {
    const char* name;
    uint32_t limit;
    int given;
  } cases[] = {
      {"limit 0 keeps none", 0, 3},
      {"limit 1", 1, 3},
      {"limit 32 with 40 given", 32, 40},
      {"under the limit", 32, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFakes();
    for (int i = 1; i <= c.given; ++i) GiveConnection(pool_, Target, Port, i, c.limit, 0);
    // Another target has its own bound.
    GiveConnection(pool_, Other, Port, 100, 1, 0);
    const int kept = c.given < static_cast<int>(c.limit) ? c.given : static_cast<int>(c.limit);
    EXPECT_EQ(IdleConnections(pool_, Target, Port), static_cast<uint32_t>(kept));
    EXPECT_EQ(IdleConnections(pool_, Other, Port), 1u);
    // The first ones given back are kept; the later ones closed.
    for (int i = 1; i <= c.given; ++i) EXPECT_EQ(Closed[i], i > kept ? 1 : 0) << i;
    EmptyConnectionPool(pool_);
    EXPECT_EQ(IdleConnections(pool_, Target, Port), 0u);
    EXPECT_EQ(ClosedCount(), c.given + 1);
  }
}

TEST_F(ConnectionPoolTest, ConnectionsIdleForTheIdleTimeAreClosedWhenThePoolIsNextUsed) {
  GiveConnection(pool_, Target, Port, 1, 32, 1000);
  GiveConnection(pool_, Other, Port, 2, 32, 2000);
  GiveConnection(pool_, Target, Port, 3, 32, 5000);

  // Just before the first one's time: both of the target's are there.
  EXPECT_EQ(TakeConnection(pool_, Target, Port, 1000 + PoolIdleMilliseconds - 1), 3);
  GiveConnection(pool_, Target, Port, 3, 32, 1000 + PoolIdleMilliseconds - 1);
  EXPECT_EQ(ClosedCount(), 0);

  // At its time the first closes, whichever target the pool is used for, and
  // giving back counts too.
  GiveConnection(pool_, Other, Port + 1, 4, 32, 1000 + PoolIdleMilliseconds);
  EXPECT_EQ(Closed[1], 1);
  EXPECT_EQ(IdleConnections(pool_, Target, Port), 1u);
  EXPECT_EQ(TakeConnection(pool_, Other, Port, 2000 + PoolIdleMilliseconds), PlatformInvalidSocket);
  EXPECT_EQ(Closed[2], 1);
  // The connection given back again counts its idle time afresh.
  EXPECT_EQ(TakeConnection(pool_, Target, Port, 5000 + PoolIdleMilliseconds), 3);
  EXPECT_EQ(Closed[3], 0);
}

TEST_F(ConnectionPoolTest, ConnectionsReadableWhileIdleAreClosedAndTheNextOneIsTaken) {
  for (int i = 1; i <= 4; ++i) GiveConnection(pool_, Target, Port, i, 32, 0);
  Readable[4] = true;
  Readable[3] = true;
  Readable[1] = true;
  EXPECT_EQ(TakeConnection(pool_, Target, Port, 0), 2);
  EXPECT_EQ(Closed[4], 1);
  EXPECT_EQ(Closed[3], 1);
  EXPECT_EQ(Closed[2], 0);
  EXPECT_EQ(TakeConnection(pool_, Target, Port, 0), PlatformInvalidSocket);
  EXPECT_EQ(Closed[1], 1);
}

TEST_F(ConnectionPoolTest, FreeingThePoolClosesEveryIdleConnection) {
  for (int i = 1; i <= 5; ++i) GiveConnection(pool_, i % 2 ? Target : Other, Port, i, 32, 0);
  FreeConnectionPool(pool_);
  pool_ = nullptr;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Closed[i], 1) << i;
}

TEST_F(ConnectionPoolTest, ProcessPoolIsOneForAllThreadsUntilClosed) {
  std::vector<std::thread> threads;
  std::vector<ConnectionPool*> seen(16, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = ProcessConnectionPool(); });
  }
  for (auto& t : threads) t.join();
  ConnectionPool* process = seen[0];
  ASSERT_NE(process, nullptr);
  for (ConnectionPool* p : seen) EXPECT_EQ(p, process);

  GiveConnection(process, Target, Port, 7, 32, 0);
  CloseProcessConnectionPool();
  EXPECT_EQ(Closed[7], 1);
  ConnectionPool* fresh = ProcessConnectionPool();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(IdleConnections(fresh, Target, Port), 0u);
  CloseProcessConnectionPool();
}

// 64 threads take and give back connections to two targets as fast as they
// can: no connection is ever held by two threads at once, none is lost, and
// the bound holds.
TEST_F(ConnectionPoolTest, SixtyFourThreadsNeverShareAConnection) {
  const int Threads = 64;
  const int Rounds = 400;
  static_assert(Threads * Rounds < Sockets, "every fresh connection has a number");
  const uint32_t Limit = 8;
  static std::atomic<int> inUse[Sockets];
  for (auto& u : inUse) u = 0;
  std::atomic<int> nextFresh{1};
  std::atomic<int> shared{0};
  std::atomic<int> reused{0};
  std::atomic<int> opened{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      const PlatformAddress address = t % 2 ? Target : Other;
      for (int round = 0; round < Rounds; ++round) {
        PlatformSocket socket = TakeConnection(pool_, address, Port, 0);
        if (socket == PlatformInvalidSocket) {
          socket = nextFresh.fetch_add(1);  // a fresh connection
          ++opened;
        } else {
          ++reused;
        }
        if (inUse[socket].fetch_add(1) != 0) ++shared;
        std::this_thread::yield();
        inUse[socket].fetch_sub(1);
        GiveConnection(pool_, address, Port, socket, Limit, 0);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(reused.load(), 0);
  EXPECT_LE(IdleConnections(pool_, Target, Port), Limit);
  EXPECT_LE(IdleConnections(pool_, Other, Port), Limit);
  // Every connection opened is either idle now or was closed.
  const int idle =
      static_cast<int>(IdleConnections(pool_, Target, Port) + IdleConnections(pool_, Other, Port));
  EXPECT_EQ(ClosedCount() + idle, opened.load());
}

// With the platform's own sockets: a connection whose target closed it while
// idle is never handed out; one still open is.
TEST(ConnectionPoolRealSockets, ConnectionClosedByItsTargetWhileIdleIsNotTaken) {
  ScriptedTarget closing({CloseConnection()});
  ScriptedTarget open({WaitForClose(5000)});
  ConnectionPool* pool = NewConnectionPool();
  ASSERT_NE(pool, nullptr);

  const PlatformSocket stale = PlatformSocketOpen();
  ASSERT_EQ(PlatformSocketConnect(stale, Target, closing.Port(), 2000), 0);
  const PlatformSocket alive = PlatformSocketOpen();
  ASSERT_EQ(PlatformSocketConnect(alive, Target, open.Port(), 2000), 0);
  GiveConnection(pool, Target, closing.Port(), stale, 32, 0);
  GiveConnection(pool, Target, open.Port(), alive, 32, 0);
  closing.Finish();  // the target has closed its side

  // The close reaches this side at once on loopback; allow it a moment.
  PlatformSocketWait(stale, PlatformSocketReadable, 2000);
  EXPECT_EQ(TakeConnection(pool, Target, closing.Port(), 0), PlatformInvalidSocket);
  EXPECT_EQ(IdleConnections(pool, Target, closing.Port()), 0u);
  const PlatformSocket taken = TakeConnection(pool, Target, open.Port(), 0);
  EXPECT_EQ(taken, alive);
  if (taken != PlatformInvalidSocket) PlatformSocketClose(taken);
  open.Finish();
  FreeConnectionPool(pool);
}
