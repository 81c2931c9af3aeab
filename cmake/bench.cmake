# Benchmarks (bench/), run by hand through scripts/bench.sh; every build
# compiles them so that they keep working. The JSON libraries compared
# against are used here only.
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(RapidJSON REQUIRED)

add_executable(json_bench bench/json_bench.cpp)
target_link_libraries(json_bench PRIVATE pellorix_foundation benchmark::benchmark nlohmann_json::nlohmann_json)
target_include_directories(json_bench SYSTEM PRIVATE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})

add_executable(log_bench bench/log_bench.cpp)
target_link_libraries(log_bench PRIVATE pellorix_foundation benchmark::benchmark)

# The daemon serves only clients signed by its team: the benchmark client is
# signed like pellorix-client (the signing function comes with the daemon).
add_executable(pellorix-daemonbench bench/daemonbench.cpp)
target_link_libraries(pellorix-daemonbench PRIVATE pellorix_foundation)
cmake_language(DEFER CALL pellorix_sign pellorix-daemonbench)
