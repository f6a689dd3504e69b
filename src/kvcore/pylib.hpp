// The typed import cache: the Python library objects that modules use from
// C++, one struct per Python module, each member imported on first use and
// kept for the life of the process.
//
//   kv::lib::pandas().DataFrame()(records)
//
// Add a member to the struct of its library when a module needs one; never
// import by string name inside module code.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// One object of a Python module, reached by a dotted attribute path.
class Imported {
public:
    // Only the pointers are kept, so both texts must outlive the object; string literals do. Being
    // constexpr, construction needs no running interpreter.
    constexpr Imported(const char* module, const char* path) : module_(module), path_(path) {}
    // The caller must hold the GIL and gets a borrowed handle, kept alive by the cache. The first
    // call can raise whatever the import or attribute lookup raises; later calls just return the
    // pointer, so rebinding the attribute in Python afterwards goes unnoticed.
    py::handle operator()() const {
        if (!obj_) load();
        return obj_;
    }

private:
    void load() const;
    const char* module_;
    const char* path_;  // nullptr: the module itself
    // Mutable because the lib functions hand out const structs, yet the first call has to fill the
    // cache.
    mutable PyObject* obj_ = nullptr;
};

// An interned attribute or key name, created on first use.
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    // Interning gives equal names one shared string object, which lets dict and attribute lookups
    // usually match by pointer. As with Imported, the GIL is needed and the handle is borrowed.
    py::handle operator()() const {
        if (!obj_) load();
        return obj_;
    }
    // Works without the interpreter, as it never touches the cached string.
    const char* c_str() const { return text_; }

private:
    void load() const;
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

namespace lib {

// Every member carries its own cache, so using one does not resolve its neighbours.
struct Builtins {
    Imported module{"builtins", nullptr};
    Imported property{"builtins", "property"};
    Imported NotImplementedError{"builtins", "NotImplementedError"};
    Imported dict{"builtins", "dict"};
    Imported super{"builtins", "super"};
    // Python's round sends exact halves to the even neighbour: 2.5 gives 2, where C's round gives
    // 3.
    Imported round{"builtins", "round"};
    Imported sum{"builtins", "sum"};
};
const Builtins& builtins();

struct Os {
    Imported module{"os", nullptr};
    Imported fspath{"os", "fspath"};
    Imported fsync{"os", "fsync"};
    Imported replace{"os", "replace"};
    Imported unlink{"os", "unlink"};
    Imported close{"os", "close"};
    Imported stat{"os", "stat"};
    Imported chmod{"os", "chmod"};
    // Calling umask sets a new mask and returns the old one, so reading the current mask takes a
    // second call to restore it.
    Imported umask{"os", "umask"};
    Imported getenv{"os", "getenv"};
    // The mapping object itself is cached, so later changes to its entries are still seen.
    Imported environ{"os", "environ"};
    // The dot cannot be part of a C++ member name, so the path_ prefix stands for the os.path
    // step.
    Imported path_join{"os", "path.join"};
    Imported path_exists{"os", "path.exists"};
    // For a symbolic link whose target is gone, lexists is true while exists is false.
    Imported path_lexists{"os", "path.lexists"};
    Imported path_dirname{"os", "path.dirname"};
    Imported path_basename{"os", "path.basename"};
    Imported path_realpath{"os", "path.realpath"};
    Imported path_abspath{"os", "path.abspath"};
    Imported path_expanduser{"os", "path.expanduser"};
    Imported remove{"os", "remove"};
    Imported listdir{"os", "listdir"};
};
const Os& os();

struct Io {
    Imported open{"io", "open"};
    Imported BytesIO{"io", "BytesIO"};
};
const Io& io();

struct Tempfile {
    // Returns an open descriptor together with the path; closing the one and deleting the other
    // are up to the caller.
    Imported mkstemp{"tempfile", "mkstemp"};
};
const Tempfile& tempfile();

struct Yaml {
    Imported safe_load{"yaml", "safe_load"};
    Imported safe_dump{"yaml", "safe_dump"};
};
const Yaml& yaml();

struct Json {
    Imported module{"json", nullptr};
    Imported JSONEncoder{"json", "JSONEncoder"};
    Imported dumps{"json", "dumps"};
    Imported loads{"json", "loads"};
};
const Json& json();

struct Functools {
    Imported wraps{"functools", "wraps"};
    Imported partial{"functools", "partial"};
};
const Functools& functools();

struct Six {
    Imported module{"six", nullptr};
};
const Six& six();

struct Pickle {
    Imported dumps{"pickle", "dumps"};
    Imported UnpicklingError{"pickle", "UnpicklingError"};
};
const Pickle& pickle();

struct Collections {
    Imported deque{"collections", "deque"};
    Imported defaultdict{"collections", "defaultdict"};
    Imported namedtuple{"collections", "namedtuple"};
};
const Collections& collections();

struct CollectionsAbc {
    Imported Iterable{"collections.abc", "Iterable"};
};
const CollectionsAbc& collections_abc();

struct Numbers {
    Imported module{"numbers", nullptr};
    Imported Number{"numbers", "Number"};
};
const Numbers& numbers();

struct CompatPickle {
    // Keyed by a (module, name) pair, unlike IMPORT_MAPPING, which is keyed by the module name
    // alone. Both map Python 2 names to their Python 3 places.
    Imported NAME_MAPPING{"_compat_pickle", "NAME_MAPPING"};
    Imported IMPORT_MAPPING{"_compat_pickle", "IMPORT_MAPPING"};
};
const CompatPickle& compat_pickle();

struct Importlib {
    Imported import_module{"importlib", "import_module"};
};
const Importlib& importlib();

struct Zlib {
    Imported decompress{"zlib", "decompress"};
    // Keeps state between calls, so input can arrive in pieces; decompress needs the complete
    // stream at once.
    Imported decompressobj{"zlib", "decompressobj"};
    Imported error{"zlib", "error"};
};
const Zlib& zlib();

struct Base64 {
    Imported b64encode{"base64", "b64encode"};
    Imported b64decode{"base64", "b64decode"};
};
const Base64& base64();

// The enclosing namespace keeps the accessor time() apart from the C library function of the same
// name.
struct Time {
    Imported monotonic{"time", "monotonic"};
};
const Time& time();

struct Logging {
    Imported getLogger{"logging", "getLogger"};
};
const Logging& logging();

struct Msgpack {
    Imported unpackb{"msgpack", "unpackb"};
};
const Msgpack& msgpack();

struct Requests {
    Imported request{"requests", "request"};
    Imported post{"requests", "post"};
    Imported module{"requests", nullptr};
    // Resolved in two steps from the package: exceptions, then ReadTimeout.
    Imported ReadTimeout{"requests", "exceptions.ReadTimeout"};
};
const Requests& requests();

struct Cachetools {
    // A dotted module name is imported in full and yields the submodule itself, not the cachetools
    // package, so the path starts from cachetools.func.
    Imported ttl_cache{"cachetools.func", "ttl_cache"};
    Imported lru_cache{"cachetools.func", "lru_cache"};
    Imported TTLCache{"cachetools", "TTLCache"};
};
const Cachetools& cachetools();

struct Zoneinfo {
    Imported ZoneInfo{"zoneinfo", "ZoneInfo"};
};
const Zoneinfo& zoneinfo();

struct PandasOffsets {
    // Lives in an internal pandas module, so this import path depends on how pandas is laid out
    // inside.
    Imported BaseOffset{"pandas._libs.tslibs.offsets", "BaseOffset"};
};
const PandasOffsets& pandas_offsets();

struct Numpy {
    Imported module{"numpy", nullptr};
    Imported ndarray{"numpy", "ndarray"};
    Imported dtype{"numpy", "dtype"};
    Imported empty{"numpy", "empty"};
    Imported searchsorted{"numpy", "searchsorted"};
    Imported int64{"numpy", "int64"};
    Imported float64{"numpy", "float64"};
    // The array shares the buffer's memory instead of copying it, and is read-only over bytes.
    Imported frombuffer{"numpy", "frombuffer"};
    Imported datetime64{"numpy", "datetime64"};
    Imported float32{"numpy", "float32"};
    // NaN differs from itself, so an equality test against this object never matches; isnan is the
    // test to use.
    Imported nan{"numpy", "nan"};
    Imported isnan{"numpy", "isnan"};
    Imported concatenate{"numpy", "concatenate"};
    Imported result_type{"numpy", "result_type"};
};
const Numpy& numpy();

struct Datetime {
    Imported datetime{"datetime", "datetime"};
    Imported date{"datetime", "date"};
    Imported time{"datetime", "time"};
    Imported timedelta{"datetime", "timedelta"};
    Imported timezone{"datetime", "timezone"};
    Imported module{"datetime", nullptr};
};
const Datetime& datetime();

struct Pandas {
    Imported module{"pandas", nullptr};
    Imported DataFrame{"pandas", "DataFrame"};
    Imported Timestamp{"pandas", "Timestamp"};
    // A single shared object that compares unequal even to itself, so test for it by identity.
    Imported NaT{"pandas", "NaT"};
    Imported get_option{"pandas", "get_option"};
    Imported Categorical{"pandas", "Categorical"};
    Imported CategoricalIndex{"pandas", "CategoricalIndex"};
    Imported MultiIndex{"pandas", "MultiIndex"};
    Imported ArrowDtype{"pandas", "ArrowDtype"};
    Imported concat{"pandas", "concat"};
    Imported Timedelta{"pandas", "Timedelta"};
    Imported DatetimeIndex{"pandas", "DatetimeIndex"};
    Imported Series{"pandas", "Series"};
};
const Pandas& pandas();

struct Sys {
    Imported getsizeof{"sys", "getsizeof"};
    // Holds the live dict, so modules imported later show up in it.
    Imported modules{"sys", "modules"};
    Imported module{"sys", nullptr};
};
const Sys& sys();

struct ElementTree {
    Imported ParseError{"xml.etree.ElementTree", "ParseError"};
};
const ElementTree& elementtree();

struct Pyexpat {
    // A capsule wrapping a C struct of function pointers, not something to call from Python.
    Imported expat_CAPI{"pyexpat", "expat_CAPI"};
};
const Pyexpat& pyexpat();

// Each member names a submodule in full with a null path, so it is imported directly and need not
// already be an attribute of google.protobuf.
struct Protobuf {
    Imported descriptor{"google.protobuf.descriptor", nullptr};
    Imported descriptor_pool{"google.protobuf.descriptor_pool", nullptr};
    Imported message{"google.protobuf.message", nullptr};
    Imported reflection{"google.protobuf.reflection", nullptr};
    Imported symbol_database{"google.protobuf.symbol_database", nullptr};
    Imported descriptor_pb2{"google.protobuf.descriptor_pb2", nullptr};
};
const Protobuf& protobuf();

struct Socket {
    Imported socket{"socket", "socket"};
    // Lower case because the socket headers commonly define AF_INET and its companions as macros,
    // which would replace a member spelled that way.
    Imported af_inet{"socket", "AF_INET"};
    Imported sock_stream{"socket", "SOCK_STREAM"};
    Imported sol_socket{"socket", "SOL_SOCKET"};
    Imported so_keepalive{"socket", "SO_KEEPALIVE"};
};
const Socket& socket();

struct Threading {
    Imported Thread{"threading", "Thread"};
    Imported current_thread{"threading", "current_thread"};
};
const Threading& threading();

// A member may share its struct's name only while the struct declares no constructor, so adding
// one here would not compile.
struct Queue {
    Imported Queue{"queue", "Queue"};
    Imported Empty{"queue", "Empty"};
};
const Queue& queue();

struct Random {
    Imported SystemRandom{"random", "SystemRandom"};
};
const Random& random();

struct Atexit {
    // The trailing underscore avoids the C++ keyword register; the Python attribute keeps its
    // plain name.
    Imported register_{"atexit", "register"};
};
const Atexit& atexit();
struct Abc {
    Imported module{"abc", nullptr};
    Imported ABCMeta{"abc", "ABCMeta"};
    Imported abstractmethod{"abc", "abstractmethod"};
};
const Abc& abc();

struct Copy {
    Imported module{"copy", nullptr};
    Imported deepcopy{"copy", "deepcopy"};
};
const Copy& copy();

struct Traceback {
    Imported module{"traceback", nullptr};
    Imported format_exception{"traceback", "format_exception"};
};
const Traceback& traceback();

// Has a member named like the struct, so it too must stay without a declared constructor.
struct Enum {
    Imported Enum{"enum", "Enum"};
};
// enum is a C++ keyword, hence the underscore in the accessor's name.
const Enum& enum_();

struct Jsonpickle {
    Imported module{"jsonpickle", nullptr};
    Imported dumps{"jsonpickle", "dumps"};
};
const Jsonpickle& jsonpickle();

struct Re {
    Imported module{"re", nullptr};
    Imported search{"re", "search"};
    // Returns a pattern object that can be kept and reused, while search takes the pattern anew on
    // each call.
    Imported compile{"re", "compile"};
};
const Re& re();

struct Inspect {
    Imported Signature{"inspect", "Signature"};
    Imported Parameter{"inspect", "Parameter"};
};
const Inspect& inspect();

}  // namespace lib
}  // namespace kv
