#pragma once
// This mod's module name: the log prefix and what twmod_name answers.

namespace mrox_gly {

inline constexpr char module_name[] = "mrox_gly";

} // namespace mrox_gly
