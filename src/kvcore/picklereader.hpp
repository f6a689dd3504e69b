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
    bool busy = false;       // left to the walker
    unsigned refs = 0;       // holders in the tree: the stack, the memo, other nodes
    unsigned charged = 0;    // what its value object cost the budget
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

    PickleNode() : kind(Value) {}
    ~PickleNode() { Py_XDECREF(made); }
    PickleNode(const PickleNode&) = delete;
    PickleNode& operator=(const PickleNode&) = delete;
};

// The memory one decode may use: kMultiple bytes for each byte of the pickle,
// plus kConstant. What the reader keeps (nodes, the stack, marks, the memo,
// the values it makes) and what the rebuild makes (objects, arrays, copies,
// expanded placements) is charged before it is allocated; a reference to an
// object already made costs nothing more, while expanding or copying it again
// costs its full size. Over the limit: pickle.UnpicklingError.
class DecodeBudget {
public:
    static constexpr size_t kMultiple = 64;
    static constexpr size_t kConstant = 1 << 20;

    explicit DecodeBudget(size_t input_size);
    void charge(size_t bytes) {
        if (bytes > limit_ - used_) exceeded(bytes);
        used_ += bytes;
    }
    // `count` elements of `each` bytes, the product checked.
    void charge(size_t count, size_t each);
    void refund(size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }
    size_t used() const { return used_; }
    size_t limit() const { return limit_; }

private:
    [[noreturn]] void exceeded(size_t bytes) const;
    size_t limit_, used_ = 0;
};

// The nodes of one tree, a chunk at a time. The chunks come from this
// thread's arena and go back to it, reset, when the tree ends, so that the
// next decode reuses warm memory instead of faulting in fresh pages. The arena
// keeps a bounded number of chunks and releases the rest; a tree made while
// another one on the thread holds the arena (a nested decode) has chunks of
// its own.
class NodeStore {
public:
    NodeStore();
    ~NodeStore();
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;
    PickleNode* take();

private:
    std::vector<std::unique_ptr<PickleNode[]>> chunks_;  // in use, the last one up to used_
    std::vector<std::unique_ptr<PickleNode[]>> spare_;
    size_t used_ = 0;
    bool leased_ = false;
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
    // The decode's budget: the reader has charged what the tree holds; the
    // rebuild charges what it makes.
    DecodeBudget& budget() { return budget_; }

private:
    PickleNode* make(PickleNode::Kind kind);
    PickleNode* value(py::object v, size_t digits = 0);
    PickleNode* shared(PickleNode*& slot, PyObject* v);
    void read();
    [[noreturn]] void underflow();
    void push(PickleNode* n);
    PickleNode* pop();
    PickleNode* top();
    std::vector<PickleNode*> pop_mark();
    void add(std::vector<PickleNode*>& items, PickleNode* n);
    void drop(PickleNode* n);
    void discard(std::vector<PickleNode*>& items);
    PickleNode* memo_get(unsigned long long key);
    void memo_put(unsigned long long key);
    const char* take(size_t n);
    std::string line();
    PickleNode* global(std::string module, std::string name);

    DecodeBudget budget_;
    NodeStore nodes_;
    std::vector<PickleNode*> free_;                       // nodes nothing holds any more
    std::vector<PickleNode*> releasing_;
    PickleNode* none_ = nullptr;
    PickleNode* true_ = nullptr;
    PickleNode* false_ = nullptr;
    PickleNode* small_ints_[256] = {};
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
