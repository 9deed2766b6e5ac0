// The request headers copied to the target, and the server variable that
// carries each.
#ifndef DRALIN_HTTP_HEADER_TABLE_H
#define DRALIN_HTTP_HEADER_TABLE_H

struct HeaderVariable {
  const char* HeaderName;    // as written on the wire
  const char* VariableName;  // passed to GetVariable
};

const int HeaderVariableCount = 43;
extern const HeaderVariable HeaderVariableTable[HeaderVariableCount];

#endif
