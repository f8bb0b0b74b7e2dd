#pragma once

namespace korvane {

// The library's release, shown to Python as `korvane._korvane.__version__`.
inline constexpr char kVersion[] = "0.1.8";

}  // namespace korvane
