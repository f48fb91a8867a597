# Third-party libraries, all from Debian packages installed by scripts/setup.
# Modules link the Korvane::* names below, never the raw package variables.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(KORVANE_FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libswresample libavutil)
pkg_check_modules(KORVANE_OPENBLAS REQUIRED IMPORTED_TARGET GLOBAL openblas)
pkg_check_modules(KORVANE_FFTW REQUIRED IMPORTED_TARGET GLOBAL fftw3f)
pkg_check_modules(KORVANE_ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc icu-i18n)
pkg_check_modules(KORVANE_UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

add_library(Korvane::FFmpeg ALIAS PkgConfig::KORVANE_FFMPEG)
# BLAS comes with the project's threading decision (Platform/BLAS): the
# undefined-symbol option keeps its start-up hook in every program that links
# BLAS, even one that never names it.
add_library(KorvaneBLAS INTERFACE)
target_link_libraries(KorvaneBLAS INTERFACE PlatformBLAS PkgConfig::KORVANE_OPENBLAS)
target_link_options(KorvaneBLAS INTERFACE "LINKER:--undefined=korvane_configure_blas_threads")
add_library(Korvane::BLAS ALIAS KorvaneBLAS)
add_library(Korvane::FFT ALIAS PkgConfig::KORVANE_FFTW)
add_library(Korvane::ICU ALIAS PkgConfig::KORVANE_ICU)
add_library(Korvane::UUID ALIAS PkgConfig::KORVANE_UUID)
add_library(Korvane::Crypto ALIAS OpenSSL::Crypto)
add_library(Korvane::Curl ALIAS CURL::libcurl)
add_library(Korvane::Json ALIAS nlohmann_json::nlohmann_json)

if(KORVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVANE_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
if(KORVANE_FUZZ)
  add_custom_target(fuzzers)
endif()
