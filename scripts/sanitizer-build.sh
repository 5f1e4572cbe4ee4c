# Sourced by scripts/test and scripts/test-under-load: the CMake options of
# the clang AddressSanitizer/UndefinedBehaviorSanitizer build they share.
# - clang compiles this code under the sanitizers in about two thirds of the
#   time g++ takes (the build is most of a cold run on a two-core machine);
# - line tables only: sanitizer reports keep file and line, and compiling
#   costs 10-20% less than with full debug information;
# - the fuzz targets build here too, over the same libraries, instead of in
#   a second build that compiles every library again; their libraries carry
#   the fuzzer's coverage hooks, which the tests run through unused;
# - the YUV renderer's GL path (Mesa's software rasteriser, no GPU needed)
#   is built and checked against the CPU path;
# - clang's thread-safety analysis checks the lock annotations, as errors;
# - the test programs compile in unity batches (tests/CMakeLists.txt), which
#   takes about a quarter of the time of their files one by one.
SANITIZER_BUILD_OPTIONS=(
  -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
  -DTALVO_SANITIZE=ON -DTALVO_TEST_SHARDS=ON -DTALVO_FUZZ=ON -DTALVO_THREAD_SAFETY=ON -DTALVO_GL=ON
  -DTALVO_UNITY_TESTS=ON
)
