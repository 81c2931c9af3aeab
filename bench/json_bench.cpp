// The JSON reader and printer against nlohmann::json and RapidJSON on the
// texts the daemon reads and writes most: a CONNECT request, a BYTECOUNT
// notification and a 64 KB list. Names: json/TEXT/OPERATION/LIBRARY.
#include "util/qjson.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// A CONNECT request on one line: an outer object holding a data object of strings, numbers and
// three short arrays of strings.
std::string connectText()
{
    return "{\"cmd\":0,\"data\":{\"mode\":\"openvpn\",\"protocol\":\"udp\",\"server\":\"de-fra-014.vpn.example.net\","
           "\"server_ip\":\"198.51.100.23\",\"auth_uname\":\"customer-7730215\",\"auth_passwd\":\"cH4nge-Me/9xQ2\","
           "\"openvpn_root\":\"/Library/Application Support/Velmora/openvpn\",\"port\":1194,"
           "\"ovpn_profile\":\"/Library/Application Support/Velmora/profiles/de-fra-014-udp.ovpn\","
           "\"kill_switch\":1,\"prevent_ipv6_leak\":1,\"dns\":[\"10.8.0.1\",\"10.8.0.2\"],"
           "\"site_filter\":[\"intranet.example.org\",\"printer.local\"],"
           "\"app_filter\":[\"/Applications/Mail.app\",\"/Applications/Safari.app\"],"
           "\"wg_tools_root\":\"/Library/Application Support/Velmora/wireguard\"}}";
}

// A small notification whose byte counts are strings, not numbers, inside a nested object.
std::string byteCountText()
{
    return "{\"bytes\":{\"in\":\"184467440\",\"out\":\"52340981\",\"rx\":\"1843\",\"tx\":\"522\"},"
           "\"notificationType\":\"BYTECOUNT\"}";
}

// Builds a JSON array of server objects whose text is just over 64 KB.
std::string listText()
{
    std::string text = "[";
    for (int i = 0; text.size() < 64 * 1024; ++i) {
        // Each item is well under 100 characters at these counts, so 200 bytes leave snprintf room
        // and it never truncates.
        char item[200];
        std::snprintf(item, sizeof(item),
                      "%s{\"name\":\"server-%04d\",\"ip\":\"10.%d.%d.%d\",\"load\":%d.%02d,\"port\":%d,\"tcp\":%s}",
                      i ? "," : "", i, i % 200, (i * 7) % 250, (i * 13) % 250, i % 100, i % 97, 1194 + i % 3,
                      i % 2 ? "true" : "false");
        text += item;
    }
    return text + "]";
}

// name becomes the TEXT part of each benchmark's name; text is the input that is read.
struct Text {
    const char* name;
    std::string text;
};

const std::vector<Text>& texts()
{
    // Built once, on the first call, so the 64 KB list is generated a single time and is not
    // rebuilt per benchmark.
    static const std::vector<Text> all = {
        {"connect", connectText()}, {"bytecount", byteCountText()}, {"list64k", listText()}};
    return all;
}

// ---- the three libraries, each with read and print

std::string qjsonPrint(qjson::value const& v) { return v.print(); }

// Prints compactly through RapidJSON's Writer and copies the buffer by its size rather than
// relying on a terminator.
std::string rapidPrint(rapidjson::Document const& d)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void registerAll()
{
    for (const Text& t : texts()) {
        // Each body lambda captures this copy by value, because the lambdas run after registerAll
        // returns, when this loop's locals are gone.
        const std::string text = t.text;
        const std::string base = std::string("json/") + t.name + "/";
        // Registers under json/TEXT/OPERATION/LIBRARY and reports in microseconds; each benchmark
        // runs at least 0.2 s.
        auto add = [&](const std::string& op, const char* lib, std::function<void(benchmark::State&)> body) {
            benchmark::RegisterBenchmark((base + op + "/" + lib).c_str(), body)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.2);
        };

        // The read benchmarks build and free a fresh tree in each iteration, so the cost of
        // freeing is timed too.
        add("read", "qjson", [text](benchmark::State& state) {
            for (auto _ : state) {
                qjson::value v;
                v.read(text);
                benchmark::DoNotOptimize(v);
            }
        });
        add("read", "nlohmann", [text](benchmark::State& state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(nlohmann::json::parse(text));
        });
        add("read", "rapidjson", [text](benchmark::State& state) {
            for (auto _ : state) {
                rapidjson::Document d;
                d.Parse(text.c_str(), text.size());
                // Keeping the error flag alive stops the compiler from dropping the parse.
                benchmark::DoNotOptimize(d.HasParseError());
            }
        });

        // The print benchmarks parse once, outside the timed loop, so only printing is measured.
        add("print", "qjson", [text](benchmark::State& state) {
            qjson::value v;
            v.read(text);
            for (auto _ : state)
                benchmark::DoNotOptimize(qjsonPrint(v));
        });
        add("print", "nlohmann", [text](benchmark::State& state) {
            nlohmann::json j = nlohmann::json::parse(text);
            for (auto _ : state)
                benchmark::DoNotOptimize(j.dump());
        });
        add("print", "rapidjson", [text](benchmark::State& state) {
            rapidjson::Document d;
            d.Parse(text.c_str(), text.size());
            for (auto _ : state)
                benchmark::DoNotOptimize(rapidPrint(d));
        });

        // Reads and prints in every iteration: the whole round trip a request or notification
        // takes.
        add("read+print", "qjson", [text](benchmark::State& state) {
            for (auto _ : state) {
                qjson::value v;
                v.read(text);
                benchmark::DoNotOptimize(qjsonPrint(v));
            }
        });
        add("read+print", "nlohmann", [text](benchmark::State& state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(nlohmann::json::parse(text).dump());
        });
        add("read+print", "rapidjson", [text](benchmark::State& state) {
            for (auto _ : state) {
                rapidjson::Document d;
                d.Parse(text.c_str(), text.size());
                benchmark::DoNotOptimize(rapidPrint(d));
            }
        });
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered;
    // any flag the library does not recognise ends the program with 1.
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
