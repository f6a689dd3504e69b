// The account token hidden in the link's log records of frame bodies.
#pragma once
#include <cstddef>
#include <string>

namespace gatelink {

// Writes to `out` the body bytes [s, s + n) as the logs show them and returns
// true, or returns false when nothing in them is hidden. The value of every
// member whose name decodes to fund_token (whatever escapes spell it, at any
// depth, whatever the value's type) is replaced: a text by "***", any other
// value by ***. In a body that is not JSON, every recognisable spelling of
// the name hides what follows it to the end of its value, or to the end of
// the body when the value has no clear end. Trailing zero bytes are kept.
bool mask_tokens(const char* s, size_t n, std::string& out);

}  // namespace gatelink
