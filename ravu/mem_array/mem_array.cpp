// ravu.mem_array.mem_array: numpy arrays over named POSIX shared memory.
//
// The creating side goes through the segment class bound as SegmentLedger
// (the standard one, or ravu._compat's); the attaching side maps the object
// itself (SharedMemory) and registers it nowhere, so a reader that exits
// never removes its creator's segment.
//
// This file holds the module functions and the set-up; mem_array.h lists
// where the rest lives.
#define RAVU_MEM_ARRAY_IMPORT_ARRAY
#include "mem_array.h"
#include "shm_attach.h"

#include <algorithm>

namespace mem_array {

// The one State the whole module reads. module_exec fills it once at import and nothing frees it,
// so every call borrows its pointers for the life of the process.
State state;

namespace {

// ---------------------------------------------------------------- functions

// A new instance of one of our array types, initialised by `init`.
template <typename Init>
PyObject* make(PyTypeObject* type, Init init) {
    // tp_alloc gives a zeroed object. If `init` fails, the rn::ptr drops it, so a half-initialised
    // instance is deallocated rather than returned.
    rn::ptr self(type->tp_alloc(type, 0));
    if (!self || init(self.get()) < 0) return nullptr;
    return self.release();
}

// max_pool_size == 0: 1, 0 or -1.
int once_only(PyObject* limit) {
    long long m;
    // The fast path handles an int that exact_ll accepts, compared directly: 0 gives 1, and 5
    // gives 0.
    if (exact_ll(limit, &m)) return m == 0;
    // If exact_ll failed with an error set, pass it on. Otherwise fall through to Python equality
    // with 0, so values such as 0.0 are judged by their own __eq__.
    if (PyErr_Occurred()) return -1;
    rn::ptr zero(PyLong_FromLong(0));
    if (!zero) return -1;
    rn::ptr eq(PyObject_RichCompare(limit, zero.get(), Py_EQ));
    // -1 comes back when the comparison or its truth test raises, with that error left set.
    return eq ? PyObject_IsTrue(eq.get()) : -1;
}

PyObject* new_array(PyObject* shape, PyObject* dtype, PyObject* limit) {
    // A negative result means once_only has already set the error.
    const int once = once_only(limit);
    if (once < 0) return nullptr;
    // The limit is not passed on here: a once-only array always gets a segment of its own.
    if (once)
        return make(state.once_type, [&](PyObject* s) { return once_init_with(s, shape, dtype); });
    // Any nonzero limit, e.g. 4, goes to the pool for this shape and dtype.
    return make(state.reuse_type, [&](PyObject* s) { return reuse_init_with(s, shape, dtype, limit); });
}

const rn::Signature new_mem_array_sig(
    "new_mem_array", "shape, dtype, max_pool_size=0",
    "A new shared array of shape and dtype, its elements not initialised.\n\n"
    "With max_pool_size == 0 (0, 0.0 or False) a MemArrayOnce with a segment\n"
    "of its own; otherwise a MemArrayReuse borrowed from the process's pool\n"
    "for shape and dtype, which creates at most max_pool_size segments (the\n"
    "first caller's limit holds).  An exhausted pool gives an empty object\n"
    "(uuid None), not an error.  Pass info() of the result to another\n"
    "process's load_mem_array(); call release() when done.");

PyObject* new_mem_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    // parse fills one slot of `a` per parameter, in signature order. On failure it leaves an error
    // set.
    if (!new_mem_array_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return new_array(a[0], a[1], a[2]);
}

// Below this a copy faults in its few pages faster than one more system call.
constexpr size_t kPopulateMin = 1 << 20;

// np.copyto(dst, src).  Two C-contiguous arrays of one shape and one
// element type are copied here with the GIL released (memmove: they may
// overlap); everything else goes to numpy.
PyObject* copy_into(PyObject* dst, PyObject* src, bool fresh) {
    // Only exact ndarrays take the fast path. Subclasses, and a src that is not an array (a list,
    // say), fall through to np.copyto.
    if (PyArray_CheckExact(dst) && PyArray_CheckExact(src)) {
        PyArrayObject* d = (PyArrayObject*)dst;
        PyArrayObject* s = (PyArrayObject*)src;
        const int nd = PyArray_NDIM(d);
        // ISCARRAY requires dst to be C-contiguous, aligned and writeable, and src the same except
        // writeable. Types holding object references are excluded because a byte copy would skip
        // their reference counts. The dims must match exactly, so nothing is broadcast.
        if (nd == PyArray_NDIM(s) && PyArray_ISCARRAY(d) && PyArray_ISCARRAY_RO(s) &&
            PyArray_EquivTypes(PyArray_DESCR(d), PyArray_DESCR(s)) &&
            !PyDataType_REFCHK(PyArray_DESCR(d)) &&
            std::equal(PyArray_DIMS(d), PyArray_DIMS(d) + nd, PyArray_DIMS(s))) {
            // Types and dims match, so both arrays have this many bytes. For example, shape (1000,
            // 1000) float64 gives 8,000,000.
            const size_t n = (size_t)PyArray_NBYTES(d);
            void* to = PyArray_DATA(d);
            const void* from = PyArray_DATA(s);
            // The data pointers are read before the GIL goes. The arrays stay alive through the
            // caller's references. Population runs only for a fresh segment of at least
            // kPopulateMin (1 MiB), so the 8,000,000-byte example qualifies.
            rn::without_gil([&] {
                // A new segment has no pages yet.
                if (fresh && n >= kPopulateMin) shm_attach::populate_for_write(to, n);
                std::memmove(to, from, n);
            });
            Py_RETURN_NONE;
        }
    }
    // numpy handles everything else (casting, broadcasting, strided arrays) and raises on
    // mismatch. Its result or error is returned as is.
    PyObject* a[2] = {dst, src};
    return PyObject_Vectorcall(state.copyto, a, 2, nullptr);
}

const rn::Signature make_mem_array_sig(
    "make_mem_array", "array, max_pool_size=0",
    "A new shared array holding a copy of the numpy array's elements.\n\n"
    "Made as new_mem_array(list(array.shape), array.dtype, max_pool_size)\n"
    "makes it, so its descriptor carries the shape as a list.  Raises\n"
    "TypeError when a pool is exhausted (nothing to copy into).");

PyObject* make_mem_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!make_mem_array_sig.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* array = a[0];
    rn::ptr dims(PyObject_GetAttr(array, RN_ID(shape)));
    if (!dims) return nullptr;
    // The shape is turned into a list before new_array, so the descriptor from info() carries a
    // list even when array.shape is a tuple.
    rn::ptr shape(PySequence_List(dims.get()));
    if (!shape) return nullptr;
    rn::ptr dtype(PyObject_GetAttr(array, RN_ID(dtype)));
    if (!dtype) return nullptr;
    // An exhausted pool still returns an object here. Its data is not an array, and the copy below
    // is what raises.
    rn::ptr ma(new_array(shape.get(), dtype.get(), a[1]));
    if (!ma) return nullptr;
    rn::ptr data(field(ma.get(), RN_ID(data)));
    if (!data) return nullptr;
    // fresh is true only for MemArrayOnce, whose segment was just created. A pooled segment may
    // already have its pages.
    rn::ptr r(copy_into(data.get(), array, Py_IS_TYPE(ma.get(), state.once_type)));
    if (r) return ma.release();
    // Nobody will ever see the new array: give its segment back.
    rn::SavedError saved;
    // SavedError keeps the copy's error across the release call, so the caller sees the copy
    // failure. The release result is dropped. Exact classes use release_impl directly; subclasses
    // go through their own release().
    rn::ptr released(is_exact_array(ma.get()) ? release_impl(ma.get())
                                              : call_method0(ma.get(), RN_ID(release)));
    return nullptr;
}

const rn::Signature load_mem_array_sig(
    "load_mem_array", "info, /",
    "Attach to the shared array that the descriptor info names.\n\n"
    "info is the mapping that info() gave in the creating process (keys\n"
    "'uuid', 'shape', 'dtype'); returns a MemArrayRead over the same\n"
    "elements, no copy.  Raises KeyError for a missing key and\n"
    "FileNotFoundError once the creator has released a once-only array.");

PyObject* load_mem_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The single positional-only argument, borrowed from the caller.
    PyObject* info = load_mem_array_sig.single(args, nargs, kwnames);
    if (!info) return nullptr;
    // Keys are read in the order uuid, shape, dtype. The first one missing is the KeyError raised.
    rn::ptr uuid(item(info, RN_ID(uuid)));
    if (!uuid) return nullptr;
    rn::ptr shape(item(info, RN_ID(shape)));
    if (!shape) return nullptr;
    rn::ptr dtype(item(info, RN_ID(dtype)));
    if (!dtype) return nullptr;
    // The MemArrayRead attaches inside read_init_with. A segment already unlinked by its creator
    // fails there, and make drops the object.
    return make(state.read_type,
                [&](PyObject* s) { return read_init_with(s, uuid.get(), shape.get(), dtype.get()); });
}

// The zeroed entry ends the table.
PyMethodDef module_methods[] = {
    new_mem_array_sig.def(new_mem_array),
    make_mem_array_sig.def(make_mem_array),
    load_mem_array_sig.def(load_mem_array),
    {nullptr, nullptr, 0, nullptr}};

// An m_size of -1 fits the process-wide `state`. PyInit below hands back the same module on a
// second call rather than creating another.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "ravu.mem_array.mem_array",
    "Numpy arrays in named POSIX shared memory, attached by other processes.\n\n"
    "new_mem_array(shape, dtype) and make_mem_array(array) create a shared\n"
    "array: its `data` is a numpy array over a shared-memory segment, and its\n"
    "info() a small descriptor {'uuid', 'shape', 'dtype'} that the service\n"
    "carries to another process by its own means, where load_mem_array(info)\n"
    "attaches to the same elements without copying.  Each side calls\n"
    "release() (or uses a `with` block) when done: the creator's release\n"
    "removes a once-only segment.  With max_pool_size > 0 the segments come\n"
    "from a per-process pool (MemArrayOncePool) and go back to it.  Element\n"
    "types: the eleven numeric types of TYPE_DICT_t2n (see MAType).\n\n"
    "Writers and readers share the elements without any locking.\n\n"
    "The classes behind the three functions (outside __all__):\n\n"
    "MemArray -- the base: uuid, shape, dtype, shm, data; info(), release().\n"
    "MemArrayOnce -- a new segment of its own, unlinked by its release().\n"
    "MemArrayReuse -- a segment borrowed from a pool; empty when none is free.\n"
    "MemArrayRead -- attached to an existing segment by its descriptor.\n"
    "MemArrayOncePool -- the pool of one shape and element type.\n"
    "MAType -- one element type as code, numpy type and size.\n"
    "SharedMemory -- the reading side's mapping of a segment.",
    -1, module_methods};

// ---------------------------------------------------------------- set-up

// SegmentLedger and _posixshmem: the standard pair, or the package's when
// either cannot be imported.
int bind_segment_class(PyObject* m) {
    // import_attr returns NULL with the import error set on failure.
    rn::ptr ledger(rn::import_attr("multiprocessing.shared_memory", "SharedMemory"));
    rn::ptr shm;
    // _posixshmem is tried only when the standard SharedMemory came in.
    if (ledger) shm = PyImport_ImportModule("_posixshmem");
    if (!ledger || !shm) {
        // Only when rn::caught() accepts the pending error does set-up fall back. Otherwise that
        // error ends module set-up.
        if (!rn::caught()) return -1;
        // Both objects are replaced together even when only _posixshmem failed, so SegmentLedger
        // and _posixshmem always come from one source.
        ledger = rn::import_attr("ravu._compat.segment_ledger", "SharedMemory");
        if (!ledger) return -1;
        shm = rn::import_attr("ravu._compat", "_posixshmem");
        if (!shm) return -1;
    }
    if (PyModule_AddObjectRef(m, "SegmentLedger", ledger.get()) < 0 ||
        PyModule_AddObjectRef(m, "_posixshmem", shm.get()) < 0)
        return -1;
    // shm_open is taken now so a reader can use it directly for as long as the module's
    // _posixshmem global is still this object.
    state.shm_open_at_import = PyObject_GetAttr(shm.get(), RN_ID(shm_open));
    if (!state.shm_open_at_import) return -1;
    // State takes this reference and keeps it for the process's life, beside the module's own.
    state.posixshmem_at_import = shm.release();
    return 0;
}

// TYPE_DICT_n2t and TYPE_DICT_t2n.  numpy 1.24 no longer has `np.bool`,
// which was the builtin bool: code 101 keeps that object.
int build_tables(PyObject* m, PyObject* np) {
    // The last two digits of each code are the bit width, which code_size turns into bytes: 364 %
    // 100 // 8 = 8.
    static const struct {
        int code;
        const char* name;
    } rows[] = {{108, "uint8"},   {208, "int8"},    {116, "uint16"}, {216, "int16"},
                {316, "float16"}, {132, "uint32"},  {232, "int32"},  {332, "float32"},
                {164, "uint64"},  {264, "int64"},   {364, "float64"}};
    rn::ptr n2t(PyDict_New()), t2n(PyDict_New());
    if (!n2t || !t2n) return -1;
    // Code 101 goes into n2t only. t2n gets no entry that maps to 101.
    rn::ptr code(PyLong_FromLong(101));
    if (!code || PyDict_SetItem(n2t.get(), code.get(), (PyObject*)&PyBool_Type) < 0) return -1;
    for (const auto& row : rows) {
        rn::ptr type(PyObject_GetAttrString(np, row.name));
        if (!type) return -1;
        // Reassigning drops the previous int. The same code object goes into both dicts.
        code = PyLong_FromLong(row.code);
        if (!code || PyDict_SetItem(n2t.get(), code.get(), type.get()) < 0) return -1;
        // t2n is keyed by the numpy type's __name__, e.g. "float64" → 364.
        rn::ptr name(PyObject_GetAttr(type.get(), RN_ID(__name__)));
        if (!name || PyDict_SetItem(t2n.get(), name.get(), code.get()) < 0) return -1;
    }
    if (PyModule_AddObjectRef(m, "TYPE_DICT_n2t", n2t.get()) < 0 ||
        PyModule_AddObjectRef(m, "TYPE_DICT_t2n", t2n.get()) < 0)
        return -1;
    // State keeps these references in addition to the module attributes.
    state.code_to_type = n2t.release();
    state.name_to_code = t2n.release();
    return 0;
}

PyTypeObject* add_type(PyObject* m, PyType_Spec* spec, PyTypeObject* base = nullptr) {
    // A null base makes a class with no base of ours. The result is NULL with an error set on
    // failure.
    return reinterpret_cast<PyTypeObject*>(rn::add_type(m, spec, (PyObject*)base));
}

// The library classes whose exact instances are used through their own
// class's methods, and the objects the calls need.
int bind_library_parts(PyObject* lock_factory) {
    state.queue_type = (PyTypeObject*)rn::import_attr("queue", "Queue");
    state.deque_type = (PyTypeObject*)rn::import_attr("collections", "deque");
    if (!state.queue_type || !state.deque_type) return -1;
    state.deque_popleft = PyObject_GetAttrString((PyObject*)state.deque_type, "popleft");
    state.deque_append = PyObject_GetAttrString((PyObject*)state.deque_type, "append");
    if (!state.deque_popleft || !state.deque_append) return -1;
    // One lock is made only to learn its type. Exact instances of that type are later driven
    // through the unbound acquire, release and locked methods fetched below.
    rn::ptr lock(PyObject_CallNoArgs(lock_factory));
    if (!lock) return -1;
    state.lock_type = (PyTypeObject*)Py_NewRef(Py_TYPE(lock.get()));
    state.lock_acquire = PyObject_GetAttrString((PyObject*)state.lock_type, "acquire");
    state.lock_release = PyObject_GetAttrString((PyObject*)state.lock_type, "release");
    state.lock_locked = PyObject_GetAttrString((PyObject*)state.lock_type, "locked");
    if (!state.lock_acquire || !state.lock_release || !state.lock_locked) return -1;
    state.copyto = rn::import_attr("numpy", "copyto");
    if (!state.copyto) return -1;
    // Keyword-name tuples for vectorcalls, built once and reused on every call.
    state.ledger_kwnames = Py_BuildValue("(ss)", "create", "size");
    state.view_kwnames = Py_BuildValue("(ss)", "dtype", "buffer");
    state.mode_kwnames = Py_BuildValue("(s)", "mode");
    state.increment = PyLong_FromLong(1);
    if (!state.ledger_kwnames || !state.view_kwnames || !state.mode_kwnames || !state.increment)
        return -1;
    // init_field_names fills state.once_shape and the MemArrayReuse field names from the names
    // prepared above.
    return init_field_names();
}

int module_exec(PyObject* m) {
    // numpy is bound under the global name np, which rn::global reads back before build_tables.
    if (rn::bind_imports(m, {{nullptr, "mmap"}, {nullptr, "os"}, {nullptr, "numpy", "np"},
                             {"queue", "Queue"}, {nullptr, "threading"}}) < 0)
        return -1;
    if (bind_segment_class(m) < 0) return -1;
    rn::ptr lock_factory(rn::import_attr("_thread", "allocate_lock"));
    if (!lock_factory || bind_library_parts(lock_factory.get()) < 0) return -1;

    // _Mapping is made from its spec but not added to the module namespace.
    state.mapping_type = (PyTypeObject*)PyType_FromModuleAndSpec(m, &mapping_spec, nullptr);
    if (!state.mapping_type) return -1;
    if (!(state.shm_type = add_type(m, &shm_spec))) return -1;
    rn::ptr np(rn::global(m, RN_ID(np)));
    if (!np || build_tables(m, np.get()) < 0) return -1;
    if (!(state.matype_type = add_type(m, &matype_spec))) return -1;
    if (!(state.array_type = add_type(m, &array_spec))) return -1;
    // MemArray must exist before its three subclasses, which take it as their base.
    if (!(state.once_type = add_type(m, &once_spec, state.array_type))) return -1;
    // once_new is captured right after the class is made, so new_once can tell whether the class
    // still has the new it had at import.
    state.once_new = state.once_type->tp_new;
    if (!(state.pool_type = add_type(m, &pool_spec))) return -1;
    // init_pool_class needs the lock factory for the registry lock it sets on the class.
    if (init_pool_class(state.pool_type, lock_factory.get()) < 0) return -1;
    if (!(state.reuse_type = add_type(m, &reuse_spec, state.array_type))) return -1;
    if (!(state.read_type = add_type(m, &read_spec, state.array_type))) return -1;
    // __all__ names only the three functions. The classes stay reachable as module attributes.
    return rn::set_all(m, {"new_mem_array", "load_mem_array", "make_mem_array"});
}

}  // namespace
}  // namespace mem_array

PyMODINIT_FUNC PyInit_mem_array() {
    using namespace mem_array;
    // import_array must run before any numpy C API call. On failure it returns NULL from this
    // function with the error set.
    import_array();
    // A second PyInit returns the first module. State is process-wide, so module_exec must never
    // run twice.
    if (state.module) return Py_NewRef(state.module);
    rn::ptr m(PyModule_Create(&module_def));
    if (!m || module_exec(m.get()) < 0) return nullptr;
    // state.module keeps one reference forever. The caller gets another.
    state.module = m.release();
    return Py_NewRef(state.module);
}
