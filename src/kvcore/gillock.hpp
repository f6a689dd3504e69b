// A std::mutex taken by a thread that holds the GIL.
//
// A thread that holds such a mutex may call into Python, and so wait for the
// GIL; a thread holding the GIL must therefore never block on the mutex. The
// guard tries the mutex first and, when another thread has it, waits for it
// with the GIL released.
#pragma once
#include <pybind11/pybind11.h>

#include <mutex>

namespace kv {
namespace py = pybind11;

class GilSafeLock {
public:
    explicit GilSafeLock(std::mutex& m) : lock_(m, std::defer_lock) {
        if (!lock_.try_lock()) {
            py::gil_scoped_release nogil;
            lock_.lock();
        }
    }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kv
