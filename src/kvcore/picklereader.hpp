// Reading pickle opcodes into a neutral tree.
//
// The reader interprets protocols 0 to 5 the way the standard unpickler does
// (stack, marks, memo, frames), but runs nothing: a global becomes a recorded
// name, and a call, a BUILD, an APPEND or a SETITEM becomes a recorded node.
// Only builtin scalars (int, float, str, bool, None) are made as objects on
// the way; bytes stay views of the input until something asks for them. What
// the tree means is left to whoever walks it.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv {
namespace py = pybind11;

struct PickleNode {
    enum Kind : unsigned char {
        Value,      // `value`: an int, float, str, bool or None
        Bytes,      // `data`/`size` of the input (a bytearray when `mutable_bytes`)
        Global,     // `module`.`name`
        Call,       // `func`(*`args`): REDUCE
        Object,     // `func` is a class made by NEWOBJ, NEWOBJ_EX, OBJ or INST with `args` (and `kwargs`)
        List,       // `items`
        Tuple,      // `items`
        Dict,       // `items`: key, value, key, value...
        Set,        // `items`
        FrozenSet,  // `items`
    };
    Kind kind;
    bool mutable_bytes = false;
    py::object value;
    const char* data = nullptr;
    size_t size = 0;
    std::string module, name;
    PickleNode* func = nullptr;
    PickleNode* args = nullptr;    // a Tuple node
    PickleNode* kwargs = nullptr;  // a Dict node (NEWOBJ_EX)
    PickleNode* state = nullptr;   // BUILD, on a Call or Object
    std::vector<PickleNode*> items;     // containers; a Call's or Object's appended items
    std::vector<PickleNode*> setitems;  // a Call's or Object's SETITEM pairs: key, value...
    // left to the walker
    PyObject* made = nullptr;  // owned
    bool busy = false;

    PickleNode() : kind(Value) {}
    ~PickleNode() { Py_XDECREF(made); }
    PickleNode(const PickleNode&) = delete;
    PickleNode& operator=(const PickleNode&) = delete;
};

class PickleTree {
public:
    // Reads the whole pickle in [data, data + size) up to its STOP. Errors are
    // pickle.UnpicklingError (or the standard unpickler's own for bad text and
    // numbers); the bytes must outlive the tree.
    PickleTree(const char* data, size_t size);
    PickleNode* root() const { return root_; }
    int protocol() const { return protocol_; }
    size_t input_size() const { return size_; }

private:
    PickleNode* make(PickleNode::Kind kind);
    PickleNode* value(py::object v);
    void read();
    [[noreturn]] void underflow();
    PickleNode* pop();
    PickleNode* top();
    std::vector<PickleNode*> pop_mark();
    PickleNode* memo_get(unsigned long long key);
    void memo_put(unsigned long long key);
    const char* take(size_t n);
    std::string line();
    PickleNode* global(std::string module, std::string name);

    std::vector<std::unique_ptr<PickleNode[]>> chunks_;  // nodes, a chunk at a time
    size_t used_ = 0;                                     // in the last chunk
    std::vector<PickleNode*> memo_dense_;                 // keys below dense_limit

    std::vector<PickleNode*> stack_;
    std::vector<std::vector<PickleNode*>> marks_;
    std::unordered_map<unsigned long long, PickleNode*> memo_;  // the other keys
    size_t memo_count_ = 0;                                     // keys held: MEMOIZE's next key
    const char* start_;
    const char* pos_;
    const char* end_;
    size_t size_;
    int protocol_ = 0;
    PickleNode* root_ = nullptr;
};

// Refuse the pickle: pickle.UnpicklingError "refused to unpickle <what>: ...".
[[noreturn]] void refuse_pickle(const std::string& what);
// pickle.UnpicklingError with `message` as it stands.
[[noreturn]] void unpickling_error(const std::string& message);
// A text of the pickle that is needed as a name or key, in UTF-8; a text that
// has none (a lone surrogate, which the standard unpickler lets through) is
// refused as `what`.
std::string pickle_text(py::handle text, const std::string& what);

}  // namespace kv
