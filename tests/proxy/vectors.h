#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hex.h"

// Test vectors in tests/proxy/data (the build names the folder), read at test time.
namespace orsan::testvectors {

inline std::string path(const std::string& name) {
    return std::string(ORSAN_MLKEM_VECTORS) + "/" + name;
}

// Every line of a JSON Lines file; a missing or empty file fails the test that asks.
inline std::vector<nlohmann::json> readLines(const std::string& name) {
    std::vector<nlohmann::json> cases;
    std::ifstream in(path(name), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            cases.push_back(nlohmann::json::parse(line));
        }
    }
    EXPECT_FALSE(cases.empty()) << "no test cases in " << path(name);
    return cases;
}

inline std::vector<std::uint8_t> bytes(const nlohmann::json& c, const char* field) {
    return testhex::unhex(c.at(field).get<std::string>());
}

}  // namespace orsan::testvectors
