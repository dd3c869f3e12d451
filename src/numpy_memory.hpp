// The memory of one call's result arrays (numpy_memory.cpp).
#pragma once

#include <Python.h>

#include <cstddef>

namespace kestrine {

// While alive, numpy takes the data of new arrays on this thread from one
// huge-page arena for `bytes` in `arrays` arrays (result_memory.hpp), when
// that is large enough to pay; otherwise, or if numpy refuses the handler,
// it allocates as usual. The arrays own their data either way.
class ResultMemory {
public:
    ResultMemory(std::size_t bytes, std::size_t arrays);
    ~ResultMemory();
    ResultMemory(const ResultMemory&) = delete;
    ResultMemory& operator=(const ResultMemory&) = delete;

private:
    struct Handler* handler_ = nullptr;
    PyObject* previous_ = nullptr;
};

}  // namespace kestrine
