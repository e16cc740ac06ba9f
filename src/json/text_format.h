#pragma once
// Text forms shared by the writers and the error messages.
#include <string>
#include <string_view>

namespace quorb::json {

// The shortest decimal digits that read back to the same double, laid out
// as plain decimal for magnitudes from 1e-5 below 1e16 ("0.02", "1.0",
// "1000000000000000.0", "0.00001") and in exponent form outside ("1e-6",
// "1e16", "1.5e-7"); -0.0 keeps its sign. Not-finite values give "null".
void append_f64(std::string& out, double v);
std::string format_f64(double v);

// A JSON string literal: quotation mark and backslash escaped with a
// backslash, \b \t \n \f \r for those five controls, \u00xx (lower-case hex)
// for the other bytes below 0x20, everything else (including "/", DEL and
// non-ASCII) as it is.
void append_quoted(std::string& out, std::string_view s);

}  // namespace quorb::json
