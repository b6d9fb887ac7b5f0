// Short names for the faults a value's reading gives, as the tables of the
// flag tests write them.
#pragma once

#include "vandrik/options/values.h"

namespace vandrik::options::faults {

inline constexpr valueFault ok = valueFault::none;
inline constexpr valueFault syntax = valueFault::syntax;
inline constexpr valueFault range = valueFault::range;

}  // namespace vandrik::options::faults
