#pragma once
// What a helper child saw, written as "key=value" lines for its parent test. Every line is
// flushed at once, so a child that the platform ends still leaves what it had written. Not
// inheritable ("N"): a console host that the child starts must not keep the file open.
#include <cstdio>
#include <string>

namespace tw::log_test {

class child_report {
public:
    explicit child_report(const wchar_t* path) : file_(path != nullptr ? _wfopen(path, L"wbN") : nullptr) {}
    child_report(const child_report&) = delete;
    child_report& operator=(const child_report&) = delete;
    ~child_report() {
        if (file_ != nullptr) std::fclose(file_);
    }

    void put(const char* key, const std::string& value) {
        if (file_ == nullptr) return;
        std::fprintf(file_, "%s=%s\n", key, value.c_str());
        std::fflush(file_);
    }
    void put(const char* key, long long value) { put(key, std::to_string(value)); }

private:
    std::FILE* file_;
};

} // namespace tw::log_test
