// Conversions between Python objects and the reader's values: texts, ints,
// lists and dicts built through the C API, and the filter tree as received.
// Inline: they run for every value of every row.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.h"
#include "nimbrel_reader.h"

namespace nimbrel::py_convert {

namespace py = pybind11;

// A str from UTF-8 bytes. Texts from a log may hold an unpaired surrogate
// (encoded as its own three-byte sequence) or, in single-byte paths, bytes that
// are not UTF-8 at all; such a text comes back through "surrogatepass" or, failing
// that, "surrogateescape" instead of costing the caller the whole call.
inline py::object to_str(const char* data, size_t size) {
    const auto n = static_cast<Py_ssize_t>(size);
    PyObject* s = PyUnicode_DecodeUTF8(data, n, nullptr);
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_DecodeUTF8(data, n, "surrogatepass");
    }
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_DecodeUTF8(data, n, "surrogateescape");
    }
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}
inline py::object to_str(const std::string& s) { return to_str(s.data(), s.size()); }
inline py::object to_str(std::string_view s) { return to_str(s.data(), s.size()); }

// One Python str per distinct text within a call. Process and module texts
// view a shared pool, so a crafted table that names one long text from
// thousands of records yields one str, not thousands. `by_view` keys texts by
// where they lie (the pool's texts), `by_content` by their bytes (the copies
// in event rows).
class StrCache {
public:
    py::object by_view(std::string_view s) { return get(view_strs_, ViewKey{s.data(), s.size()}, s); }
    py::object by_content(std::string_view s) { return get(content_strs_, s, s); }

private:
    struct ViewKey {
        const char* data;
        size_t size;
        bool operator==(const ViewKey& o) const { return data == o.data && size == o.size; }
    };
    struct ViewKeyHash {
        size_t operator()(const ViewKey& k) const {
            return std::hash<const void*>()(k.data) * 31 + std::hash<size_t>()(k.size);
        }
    };
    template <typename Map, typename Key>
    py::object get(Map& map, const Key& key, std::string_view s) {
        if (s.empty()) {
            if (!empty_) empty_ = to_str(s);
            return empty_;
        }
        auto it = map.find(key);
        if (it != map.end()) return it->second;
        py::object str = to_str(s);
        map.emplace(key, str);
        return str;
    }

    py::object empty_;
    std::unordered_map<ViewKey, py::object, ViewKeyHash> view_strs_;
    std::unordered_map<std::string_view, py::object> content_strs_;
};

inline void dict_set(PyObject* d, PyObject* key, const py::object& value) {
    if (PyDict_SetItem(d, key, value.ptr()) != 0) throw py::error_already_set();
}

inline py::dict new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

inline py::list new_list(Py_ssize_t reserve = 0) {
    PyObject* l = PyList_New(reserve);
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

inline py::object u64(uint64_t v) {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object i64(int64_t v) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// A list of Python ints as 64-bit integers, and back.
inline std::vector<int64_t> to_int64_vector(const py::list& items) {
    std::vector<int64_t> out;
    out.reserve(items.size());
    for (py::handle h : items) out.push_back(h.cast<int64_t>());
    return out;
}
// The int64 values of a buffer such as a bytes object or a memoryview of
// format "q" (native byte order, as the filter's match buffers hand them out).
inline std::vector<int64_t> int64_buffer_to_vector(const py::buffer& items) {
    const py::buffer_info info = items.request();
    if (info.ndim != 1 || (info.itemsize != 8 && info.itemsize != 1) || (info.itemsize == 1 && info.size % 8))
        throw py::value_error("event indices must be a list of ints or a buffer of int64 values");
    const auto n = static_cast<size_t>(info.size * info.itemsize / 8);
    std::vector<int64_t> out(n);
    if (n) std::memcpy(out.data(), info.ptr, n * 8);
    return out;
}
inline py::list to_int_list(const std::vector<int64_t>& values) {
    py::list out = new_list(static_cast<Py_ssize_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), i64(values[i]).release().ptr());
    return out;
}

inline std::vector<std::string> to_string_vector(const py::list& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (py::handle h : items) out.push_back(h.cast<std::string>());
    return out;
}

// A filter tree element (field, operator or value) of a type a filter cannot
// hold: the conversion's own message, and the element's type for the caller
// to name.
class FilterElementTypeError : public std::runtime_error {
public:
    FilterElementTypeError(const char* message, py::object element_type)
        : std::runtime_error(message), element_type(std::move(element_type)) {}
    py::object element_type;
};

// A leaf element as T; a failed conversion becomes FilterElementTypeError.
template <typename T>
T leaf_element(const py::handle& h) {
    try {
        return h.cast<T>();
    } catch (const py::cast_error& e) {
        throw FilterElementTypeError(e.what(), py::type::of(h));
    }
}

inline RawFilterNode parse_filter_tree_at(const py::handle& obj, int depth) {
    // Refused before anything recursive runs on it: the parse, the
    // compilation and every evaluation walk the tree on the stack.
    if (depth > kMaxFilterTreeDepth)
        throw InvalidFilter("Filter tree is nested too deeply (more than " + std::to_string(kMaxFilterTreeDepth) +
                            " levels)");
    RawFilterNode node;
    if (obj.is_none()) throw InvalidFilter("Unexpected None in filter tree node");
    if (PyDict_Check(obj.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        if (d.size() != 1) throw InvalidFilter("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        // Owned references, and a copy of a child list: str() of a key runs
        // Python code, which may change the tree while it is being read.
        auto item = *d.begin();
        const py::object key_obj = py::reinterpret_borrow<py::object>(item.first);
        const py::object value = py::reinterpret_borrow<py::object>(item.second);
        const std::string key = pml_pre::to_upper(py::str(key_obj).cast<std::string>());
        if (key == "AND" || key == "OR") {
            if (!PyList_Check(value.ptr())) throw InvalidFilter("'" + key + "' value must be a list");
            const py::tuple children = py::tuple(py::reinterpret_borrow<py::list>(value));
            if (children.size() < 2) throw InvalidFilter("'" + key + "' requires at least 2 children");
            node.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
            node.children.reserve(children.size());
            for (py::handle child : children) node.children.push_back(parse_filter_tree_at(child, depth + 1));
            return node;
        }
        if (key == "NOT") {
            node.type = RawFilterNode::NOT;
            node.children.push_back(parse_filter_tree_at(value, depth + 1));
            return node;
        }
        throw InvalidFilter("Unknown filter key: '" + key + "'. Expected 'AND', 'OR', or 'NOT'");
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::sequence leaf = py::reinterpret_borrow<py::sequence>(obj);
        const size_t n = leaf.size();
        if (n != 3) throw InvalidFilter("Leaf rule must be [field, op, value] (3 elements), got " + std::to_string(n));
        node.type = RawFilterNode::LEAF;
        const py::object field = leaf[0];
        if (PyList_Check(field.ptr()) || PyTuple_Check(field.ptr())) {
            for (py::handle name : py::tuple(py::reinterpret_borrow<py::sequence>(field)))
                node.field_names.push_back(leaf_element<std::string>(name));
            if (!node.field_names.empty()) node.field_name = node.field_names.front();
        } else {
            node.field_name = leaf_element<std::string>(field);
        }
        node.op = leaf_element<std::string>(leaf[1]);
        py::object value = leaf[2];
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            node.value_is_list = true;
            for (py::handle text : py::tuple(py::reinterpret_borrow<py::sequence>(value)))
                node.value_texts.push_back(leaf_element<std::string>(text));
            if (!node.value_texts.empty()) node.value_str = node.value_texts.front();
        } else if (PyBool_Check(value.ptr())) {
            node.value_is_bool = true;
            node.value_bool = value.ptr() == Py_True;
            node.value_str = node.value_bool ? "True" : "False";
        } else if (PyLong_Check(value.ptr())) {
            const auto v = leaf_element<int64_t>(value);
            node.value_is_num = true;
            node.value_num = static_cast<double>(v);
            node.value_str = std::to_string(v);
        } else if (PyFloat_Check(value.ptr())) {
            const double v = leaf_element<double>(value);
            node.value_is_num = true;
            node.value_num = v;
            char buf[512];
            std::snprintf(buf, sizeof buf, "%f", v);
            node.value_str = buf;
        } else {
            node.value_str = leaf_element<std::string>(value);
        }
        return node;
    }
    throw InvalidFilter("Filter element must be a dict, list, or tuple");
}

inline RawFilterNode parse_filter_tree(const py::handle& obj) { return parse_filter_tree_at(obj, 1); }

}  // namespace nimbrel::py_convert
