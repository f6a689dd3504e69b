/*
 * Does the first-use work behind the import cache: Imported::load imports a module and walks to an
 * attribute, Name::load interns a string, and the lib functions own the single instance of each
 * library struct. The inline call operators run load only while the cached pointer is null.
 */
#include "kvcore/pylib.hpp"

#include <cstring>
#include <string>

#include "kvcore/errors.hpp"

namespace kv {

void Imported::load() const {
    // Kept with a strong reference that is never dropped: library objects
    // outlive every module that uses them.
    py::object obj = py::module_::import(module_);
    // Each pass resolves one dotted part: "path.join" on os gets path, then join. A null path
    // leaves the module itself.
    if (path_) {
        std::string path(path_);
        size_t start = 0;
        while (start <= path.size()) {
            size_t dot = path.find('.', start);
            std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            obj = obj.attr(part.c_str());
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    // Stored only after the whole walk succeeds, so a failed import or lookup raises and the next
    // use tries again.
    obj_ = obj.release().ptr();
}

void Name::load() const { obj_ = check(PyUnicode_InternFromString(text_)); }

namespace lib {
// Constructing the static only stores text pointers; no library is imported until a member is
// called.
#define KV_LIB(fn, type) \
    const type& fn() {   \
        static type s;   \
        return s;        \
    }
KV_LIB(builtins, Builtins)
KV_LIB(os, Os)
KV_LIB(io, Io)
KV_LIB(tempfile, Tempfile)
KV_LIB(yaml, Yaml)
KV_LIB(json, Json)
KV_LIB(functools, Functools)
KV_LIB(six, Six)
KV_LIB(pickle, Pickle)
KV_LIB(collections, Collections)
KV_LIB(collections_abc, CollectionsAbc)
KV_LIB(numbers, Numbers)
KV_LIB(compat_pickle, CompatPickle)
KV_LIB(importlib, Importlib)
KV_LIB(zlib, Zlib)
KV_LIB(base64, Base64)
KV_LIB(time, Time)
KV_LIB(logging, Logging)
KV_LIB(msgpack, Msgpack)
KV_LIB(requests, Requests)
KV_LIB(cachetools, Cachetools)
KV_LIB(zoneinfo, Zoneinfo)
KV_LIB(pandas_offsets, PandasOffsets)
KV_LIB(numpy, Numpy)
KV_LIB(datetime, Datetime)
KV_LIB(pandas, Pandas)
KV_LIB(sys, Sys)
KV_LIB(abc, Abc)
KV_LIB(copy, Copy)
KV_LIB(enum_, Enum)
KV_LIB(jsonpickle, Jsonpickle)
KV_LIB(elementtree, ElementTree)
KV_LIB(pyexpat, Pyexpat)
KV_LIB(protobuf, Protobuf)
KV_LIB(socket, Socket)
KV_LIB(threading, Threading)
KV_LIB(queue, Queue)
KV_LIB(random, Random)
KV_LIB(atexit, Atexit)
KV_LIB(re, Re)
KV_LIB(inspect, Inspect)
KV_LIB(traceback, Traceback)
#undef KV_LIB
}  // namespace lib

}  // namespace kv
