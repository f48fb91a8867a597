#pragma once

// The SDK's enumerations specialise platform::EnumCases; its two lookups are
// used unqualified throughout the SDK.

#include "Platform/System/EnumCases.hpp"

namespace sonvex {

using platform::allCases;
using platform::fromRaw;

}  // namespace sonvex
