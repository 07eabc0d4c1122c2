// An environment variable set (or, with a null value, removed) for the life
// of a scope and restored afterwards. POSIX (setenv, unsetenv): for the test
// programs that are built off Windows only. Not thread-safe, as the
// environment itself is not.
#ifndef SCOPED_ENV_POSIX_H
#define SCOPED_ENV_POSIX_H

#include <cstdlib>
#include <string>

namespace testsupport {

class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool hadOld_ = false;
};

} // namespace testsupport

#endif
