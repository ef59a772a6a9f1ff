// Numbers as text for other programs (engine arguments, file names) and for
// messages: always the C form with a decimal point. The desktop shell's GTK
// sets the C library's locale from the user's environment, where printf's
// "%f" would write "0,25" (de_DE, fr_FR, ru_RU, pt_BR ...); std::to_chars
// never looks at the locale.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// `value` in fixed-point notation with exactly `decimals` digits after the
// point (0 to 100), rounded as printf rounds: 0.25 with 5 gives "0.25000".
// Infinities and NaN give "inf", "-inf" and "nan".
std::string fixed_decimal(double value, int decimals);

// A size in MiB with one decimal, as size messages show it ("64.0").
std::string mebibytes_text(std::uint64_t bytes);

}  // namespace util
