// _bench_floors: the cheapest C code with the Python calling shape of three
// hot cases of the shared-array and stream-reader modules, doing only the
// work each case cannot avoid.  Built for the benchmarks only (never
// installed with the package): a module's figure divided by its floor is
// what the benchmarks report.
//
//   segment_syscalls(size)   the bare system calls of a once-only array:
//                            shm_open, ftruncate, mmap, munmap, close,
//                            shm_unlink
//   new_mem_array(shape, dtype, max_pool_size=0).release()
//                            a pooled borrow and its return: a lock, a pop
//                            from the free list, a new object with the
//                            eight fields of a borrowed array in its
//                            instance dict; release() takes the lock, pushes
//                            the array back and sets the six fields to None
//   Reader(grabber).read_non_blocking(is_return_num=False, is_copy=True)
//                            the grabber's is_run, cur_frame_num and
//                            cur_frame read from its instance dict, the
//                            number kept, the frame returned
//   Box.create_by_ltrb(l, t, r, b)
//                            the module global Box looked up, the two
//                            differences, a new object whose instance dict
//                            gets the six attributes in their order
//   a.iou(b), a.inter_area(b)
//                            the twelve (eight) attributes read from the
//                            two instance dicts, the arithmetic on exact
//                            ints and floats (rn_num.h), one result object
//   Line(attributes).distance(x, y), .has(x, y), .hor_or_ver_position(x, y)
//                            a Tripwire's attributes in an instance dict:
//                            _F read and found to be the object's own line
//                            function, _A, _B, _C (and _D, or _y1, _y2 and
//                            _signA, with the module globals np and
//                            np.sign) read, the arithmetic as above
//   get_handles(url)         the module globals _route_dict,
//                            get_any_from_dict and the three phases looked
//                            up, the three handlers read from the URL's dict
//
// instructions(f, n): f() called n times between a zeroing and a dump of
// callgrind's counters, so that a run under callgrind gives the
// instructions of exactly those calls (nothing outside callgrind).
#include "rn.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// ---------------------------------------------------------------- segment

PyObject* segment_syscalls(PyObject*, PyObject* arg) {
    const Py_ssize_t size = PyLong_AsSsize_t(arg);
    if (size <= 0) return PyErr_Occurred() ? nullptr : rn::raise(PyExc_ValueError, "size > 0");
    static unsigned long counter = 0;
    char name[64];
    std::snprintf(name, sizeof name, "/rvfloor_%d_%lu", (int)getpid(), ++counter);
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        err = errno;
    } else {
        void* p = MAP_FAILED;
        if (ftruncate(fd, size) == 0)
            p = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) err = errno;
        else munmap(p, (size_t)size);
        close(fd);
        shm_unlink(name);
    }
    Py_END_ALLOW_THREADS
    if (err) {
        errno = err;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- pool

// What a pooled array lends: the five fields every borrower copies.
struct Segment {
    PyObject* fields[5];
};

PyThread_type_lock pool_lock;
std::vector<Segment*> free_list;
PyTypeObject* borrow_type;
PyObject* names[8];  // uuid shape dtype shm data max_pool_size pool src_ma
// The eight keys in their order, each None: a copy of it is a dict of the
// right size with the keys in place, so the stores below only replace.
PyObject* template_dict;

struct Borrow {
    rn::PlainObject base;
    Segment* seg;
};

Segment* make_segment(PyObject* shape, PyObject* dtype) {
    Segment* s = new Segment;
    s->fields[0] = PyUnicode_FromFormat("psm_floor%zu", free_list.size());
    s->fields[1] = Py_NewRef(shape);
    s->fields[2] = Py_NewRef(dtype);
    s->fields[3] = Py_NewRef(Py_None);
    s->fields[4] = PyByteArray_FromStringAndSize("0123", 4);
    return s;
}

PyObject* new_mem_array(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames || nargs != 3) return rn::raise(PyExc_TypeError, "three positional arguments");
    PyThread_acquire_lock(pool_lock, WAIT_LOCK);
    Segment* seg = nullptr;
    if (!free_list.empty()) {
        seg = free_list.back();
        free_list.pop_back();
    }
    PyThread_release_lock(pool_lock);
    if (!seg) seg = make_segment(args[0], args[1]);
    Borrow* b = PyObject_GC_New(Borrow, borrow_type);
    if (!b) return nullptr;
    b->base.weakrefs = nullptr;
    b->seg = seg;
    PyObject* d = b->base.dict = PyDict_Copy(template_dict);
    PyObject_GC_Track(b);
    rn::ptr self(reinterpret_cast<PyObject*>(b));
    if (!d) return nullptr;
    for (int i = 0; i < 5; ++i)
        if (PyDict_SetItem(d, names[i], seg->fields[i]) < 0) return nullptr;
    if (PyDict_SetItem(d, names[5], args[2]) < 0 || PyDict_SetItem(d, names[6], module) < 0 ||
        PyDict_SetItem(d, names[7], Py_True) < 0)
        return nullptr;
    return self.release();
}

PyObject* borrow_release(PyObject* self, PyObject*) {
    Borrow* b = reinterpret_cast<Borrow*>(self);
    PyObject* d = b->base.dict;
    PyObject* uuid = d ? PyDict_GetItemWithError(d, names[0]) : nullptr;
    if (!uuid || uuid == Py_None) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    PyThread_acquire_lock(pool_lock, WAIT_LOCK);
    free_list.push_back(b->seg);
    PyThread_release_lock(pool_lock);
    b->seg = nullptr;
    if (PyDict_SetItem(d, names[7], Py_None) < 0) return nullptr;
    for (int i = 0; i < 5; ++i)
        if (PyDict_SetItem(d, names[i], Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef borrow_methods[] = {{"release", borrow_release, METH_NOARGS, nullptr}, {}};

PyType_Slot borrow_slots[] = {{Py_tp_methods, borrow_methods}, RN_PLAIN_SLOTS, {0, nullptr}};

PyType_Spec borrow_spec = {"_bench_floors.Borrow", sizeof(Borrow), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, borrow_slots};

// ---------------------------------------------------------------- reader

struct Reader {
    PyObject_HEAD
    PyObject* grabber;
    PyObject* cur;
};

PyTypeObject* reader_type;
PyObject *s_is_run, *s_cur_frame_num, *s_cur_frame, *s_is_return_num, *s_is_copy;

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject* g;
    if (!PyArg_ParseTuple(args, "O", &g)) return nullptr;
    Reader* r = reinterpret_cast<Reader*>(type->tp_alloc(type, 0));
    if (!r) return nullptr;
    r->grabber = Py_NewRef(g);
    r->cur = PyLong_FromLong(0);
    return reinterpret_cast<PyObject*>(r);
}

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Reader*>(self)->grabber);
    return 0;
}

int reader_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Reader*>(self)->grabber);
    Py_CLEAR(reinterpret_cast<Reader*>(self)->cur);
    return 0;
}

// g.name from its instance dict, new reference.
PyObject* from_dict(PyObject* d, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (!v && !PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    return Py_XNewRef(v);
}

PyObject* read_non_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* a[2] = {Py_False, Py_True};
    if (nargs > 2) return rn::raise(PyExc_TypeError, "at most two arguments");
    for (Py_ssize_t i = 0; i < nargs; ++i) a[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
        if (kw == s_is_return_num) a[0] = args[nargs + k];
        else if (kw == s_is_copy) a[1] = args[nargs + k];
        else return rn::raise(PyExc_TypeError, "unexpected keyword");
    }
    Reader* r = reinterpret_cast<Reader*>(self);
    // The grabber's dict is managed by the interpreter (no fixed offset):
    // the public way to it is the generic __dict__ getter.
    rn::ptr held(PyObject_GenericGetDict(r->grabber, nullptr));
    if (!held) return nullptr;
    PyObject* d = held.get();
    rn::ptr running(from_dict(d, s_is_run));
    if (!running) return nullptr;
    const int t = PyObject_IsTrue(running.get());
    if (t <= 0) return t < 0 ? nullptr : rn::raise(PyExc_Exception, "is stop");
    rn::ptr num(from_dict(d, s_cur_frame_num));
    if (!num) return nullptr;
    Py_SETREF(r->cur, num.release());
    rn::ptr frame(from_dict(d, s_cur_frame));
    if (!frame) return nullptr;
    if (frame.get() != Py_None && PyObject_IsTrue(a[1]))
        return rn::raise(PyExc_NotImplementedError, "the floor returns no copies");
    if (PyObject_IsTrue(a[0])) return PyTuple_Pack(2, frame.get(), r->cur);
    return frame.release();
}

PyMethodDef reader_methods[] = {
    {"read_non_blocking", (PyCFunction)(void (*)(void))read_non_blocking,
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {}};

PyType_Slot reader_slots[] = {{Py_tp_new, (void*)reader_new},
                              {Py_tp_methods, reader_methods},
                              {Py_tp_traverse, (void*)reader_traverse},
                              {Py_tp_clear, (void*)reader_clear},
                              {Py_tp_dealloc, (void*)rn::gc_dealloc<reader_clear>},
                              {0, nullptr}};

PyType_Spec reader_spec = {"_bench_floors.Reader", sizeof(Reader), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, reader_slots};

// ---------------------------------------------------------------- geometry

namespace num = rn::num;

PyObject* g_module;
// The attribute names, interned once.
PyObject *s_top, *s_left, *s_height, *s_width, *s_bottom, *s_right;
PyObject *s_F, *s_A, *s_B, *s_C, *s_D, *s_y1, *s_y2, *s_signA, *s_np, *s_sign, *s_Box;
PyObject* box_template;  // the six attribute names in order, each None
PyTypeObject* box_type;
PyTypeObject* line_type;

// The exact int or float under `name` in the object's instance dict.
bool dict_num(PyObject* d, PyObject* name, num::Val* out) {
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        return false;
    }
    *out = rn::pynum::classify(v);
    if (num::known(*out)) return true;
    PyErr_SetString(PyExc_TypeError, "the floor takes exact ints and floats");
    return false;
}

PyObject* dict_of(PyObject* o) {
    PyObject* d = rn::instance_dict(o);
    if (!d) PyErr_SetString(PyExc_TypeError, "no instance dict");
    return d;
}

PyObject* of_val(num::Val v) {
    if (!num::known(v)) return rn::raise(PyExc_ArithmeticError, "outside the floor's range");
    return v.k == num::Kind::i ? PyLong_FromLongLong(v.i) : PyFloat_FromDouble(v.f);
}

PyObject* box_create_by_ltrb(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    if (kwnames || nargs != 4) return rn::raise(PyExc_TypeError, "four positional arguments");
    PyObject* cls = PyDict_GetItemWithError(PyModule_GetDict(g_module), s_Box);
    if (!cls) return PyErr_Occurred() ? nullptr : rn::raise(PyExc_NameError, "Box");
    if (cls != (PyObject*)box_type) return rn::raise(PyExc_TypeError, "the floor's own Box");
    rn::ptr h(PyNumber_Subtract(args[3], args[1]));
    rn::ptr w(h ? PyNumber_Subtract(args[2], args[0]) : nullptr);
    rn::ptr bottom(w ? PyNumber_Add(args[1], h.get()) : nullptr);
    rn::ptr right(bottom ? PyNumber_Add(args[0], w.get()) : nullptr);
    if (!right) return nullptr;
    rn::ptr self(box_type->tp_alloc(box_type, 0));
    if (!self) return nullptr;
    PyObject* d = reinterpret_cast<rn::PlainObject*>(self.get())->dict = PyDict_Copy(box_template);
    if (!d) return nullptr;
    PyObject* names[6] = {s_top, s_left, s_height, s_width, s_bottom, s_right};
    PyObject* values[6] = {args[1], args[0], h.get(), w.get(), bottom.get(), right.get()};
    for (int i = 0; i < 6; ++i)
        if (PyDict_SetItem(d, names[i], values[i]) < 0) return nullptr;
    return self.release();
}

// max(0, hi - lo)
num::Val side(num::Val hi, num::Val lo) {
    const num::Val d = num::sub(hi, lo);
    return num::less(d, num::of_int(0)) == 1 ? num::of_int(0) : d;
}

bool inter(PyObject* a, PyObject* b, num::Val* out) {
    PyObject* da = dict_of(a);
    PyObject* db = da ? dict_of(b) : nullptr;
    if (!db) return false;
    PyObject* names[4] = {s_left, s_top, s_right, s_bottom};
    num::Val p[4], q[4];
    for (int i = 0; i < 4; ++i)
        if (!dict_num(da, names[i], &p[i])) return false;
    for (int i = 0; i < 4; ++i)
        if (!dict_num(db, names[i], &q[i])) return false;
    const num::Val xa = num::less(p[0], q[0]) == 1 ? q[0] : p[0];
    const num::Val ya = num::less(p[1], q[1]) == 1 ? q[1] : p[1];
    const num::Val xb = num::less(q[2], p[2]) == 1 ? q[2] : p[2];
    const num::Val yb = num::less(q[3], p[3]) == 1 ? q[3] : p[3];
    *out = num::mul(side(xb, xa), side(yb, ya));
    return true;
}

PyObject* box_inter_area(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    if (kwnames || nargs != 1) return rn::raise(PyExc_TypeError, "one positional argument");
    num::Val r;
    return inter(self, args[0], &r) ? of_val(r) : nullptr;
}

PyObject* box_iou(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames || nargs != 1) return rn::raise(PyExc_TypeError, "one positional argument");
    num::Val i, h1, w1, h2, w2;
    if (!inter(self, args[0], &i)) return nullptr;
    PyObject* da = dict_of(self);
    PyObject* db = dict_of(args[0]);
    if (!dict_num(da, s_height, &h1) || !dict_num(da, s_width, &w1) ||
        !dict_num(db, s_height, &h2) || !dict_num(db, s_width, &w2))
        return nullptr;
    const num::Val u = num::sub(num::add(num::mul(h1, w1), num::mul(h2, w2)), i);
    return of_val(num::truediv(i, u));
}

PyMethodDef box_methods[] = {
    {"create_by_ltrb", (PyCFunction)(void (*)(void))box_create_by_ltrb,
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr},
    {"inter_area", (PyCFunction)(void (*)(void))box_inter_area, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"iou", (PyCFunction)(void (*)(void))box_iou, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {}};

// Box(top, left, height, width), for the objects iou is timed on.
PyObject* box_new(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject *t, *l, *h, *w;
    if (!PyArg_ParseTuple(args, "OOOO", &t, &l, &h, &w)) return nullptr;
    rn::ptr self(type->tp_alloc(type, 0));
    rn::ptr d(self ? PyDict_New() : nullptr);
    rn::ptr bottom(d ? PyNumber_Add(t, h) : nullptr);
    rn::ptr right(bottom ? PyNumber_Add(l, w) : nullptr);
    if (!right) return nullptr;
    PyObject* names[6] = {s_top, s_left, s_height, s_width, s_bottom, s_right};
    PyObject* values[6] = {t, l, h, w, bottom.get(), right.get()};
    for (int i = 0; i < 6; ++i)
        if (PyDict_SetItem(d.get(), names[i], values[i]) < 0) return nullptr;
    reinterpret_cast<rn::PlainObject*>(self.get())->dict = d.release();
    return self.release();
}

PyType_Slot box_slots[] = {{Py_tp_new, (void*)box_new},
                           {Py_tp_methods, box_methods},
                           RN_PLAIN_SLOTS,
                           {0, nullptr}};

PyType_Spec box_spec = {"_bench_floors.Box", sizeof(rn::PlainObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, box_slots};

// The line function (A*x + B*y) + C of the object's own dict, once _F has
// been read and found to be the object's own.
PyObject* line_F(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 2) return rn::raise(PyExc_TypeError, "two arguments");
    Py_RETURN_NONE;  // never called by the floors: they compute F inline
}

PyMethodDef line_F_def = {"_F", (PyCFunction)(void (*)(void))line_F, METH_FASTCALL, nullptr};

// F(x, y) with the object's own line function read from its dict.
bool line_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** dict, num::Val* f) {
    if (kwnames || nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "two positional arguments");
        return false;
    }
    PyObject* d = *dict = dict_of(self);
    if (!d) return false;
    PyObject* F = PyDict_GetItemWithError(d, s_F);
    if (!F || !PyCFunction_Check(F) || PyCFunction_GET_SELF(F) != self) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the floor's own _F");
        return false;
    }
    num::Val a, b, c;
    if (!dict_num(d, s_A, &a) || !dict_num(d, s_B, &b) || !dict_num(d, s_C, &c)) return false;
    const num::Val x = rn::pynum::classify(args[0]), y = rn::pynum::classify(args[1]);
    *f = num::add(num::add(num::mul(a, x), num::mul(b, y)), c);
    if (num::known(*f)) return true;
    PyErr_SetString(PyExc_TypeError, "the floor takes exact ints and floats");
    return false;
}

PyObject* line_distance(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    PyObject* d;
    num::Val f, dd;
    if (!line_value(self, args, nargs, kwnames, &d, &f) || !dict_num(d, s_D, &dd))
        return nullptr;
    return of_val(num::truediv(num::abs(f), dd));
}

PyObject* line_has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* d;
    num::Val f;
    if (!line_value(self, args, nargs, kwnames, &d, &f)) return nullptr;
    return PyBool_FromLong(num::eq(f, num::of_int(0)) == 1);
}

// int(_signA * np.sign(F)) for a line whose ends lie on different rows.
PyObject* line_hor_or_ver(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* d = dict_of(self);
    num::Val y1, y2;
    if (!d || !dict_num(d, s_y1, &y1) || !dict_num(d, s_y2, &y2)) return nullptr;
    if (num::eq(y1, y2) != 0) return rn::raise(PyExc_TypeError, "the floor takes sloping lines");
    PyObject* s = PyDict_GetItemWithError(d, s_signA);
    if (!s) return PyErr_Occurred() ? nullptr : rn::raise(PyExc_AttributeError, "_signA");
    rn::ptr np(rn::global(g_module, s_np));
    rn::ptr sign(np ? PyObject_GetAttr(np.get(), s_sign) : nullptr);
    if (!sign) return nullptr;
    num::Val f;
    if (!line_value(self, args, nargs, kwnames, &d, &f)) return nullptr;
    const long long sv = PyLong_AsLongLong(s);  // a numpy int64 sign
    if (sv == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(sv * (long long)num::as_double(num::sign(f)));
}

PyMethodDef line_methods[] = {
    {"distance", (PyCFunction)(void (*)(void))line_distance, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"has", (PyCFunction)(void (*)(void))line_has, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"hor_or_ver_position", (PyCFunction)(void (*)(void))line_hor_or_ver,
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {}};

// Line(attributes): an object whose instance dict is a copy of
// `attributes` (a Tripwire's), with its own line function as _F.
PyObject* line_new(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject* attributes;
    if (!PyArg_ParseTuple(args, "O!", &PyDict_Type, &attributes)) return nullptr;
    rn::ptr self(type->tp_alloc(type, 0));
    rn::ptr d(self ? PyDict_Copy(attributes) : nullptr);
    rn::ptr f(d ? PyCFunction_New(&line_F_def, self.get()) : nullptr);
    if (!f || PyDict_SetItem(d.get(), s_F, f.get()) < 0) return nullptr;
    reinterpret_cast<rn::PlainObject*>(self.get())->dict = d.release();
    return self.release();
}

PyType_Slot line_slots[] = {{Py_tp_new, (void*)line_new},
                            {Py_tp_methods, line_methods},
                            RN_PLAIN_SLOTS,
                            {0, nullptr}};

PyType_Spec line_spec = {"_bench_floors.Line", sizeof(rn::PlainObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, line_slots};

// ---------------------------------------------------------------- routing

PyObject *s_route_dict, *s_get_any, *s_phases[3];

PyObject* get_handles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames || nargs != 1) return rn::raise(PyExc_TypeError, "one positional argument");
    rn::ptr routes(rn::global(g_module, s_route_dict));
    rn::ptr get_any(routes ? rn::global(g_module, s_get_any) : nullptr);
    if (!get_any) return nullptr;
    PyObject* handles = PyDict_GetItemWithError(routes.get(), args[0]);
    if (!handles) return PyErr_Occurred() ? nullptr : rn::raise_obj(PyExc_KeyError, args[0]);
    rn::ptr out(PyTuple_New(3));
    if (!out) return nullptr;
    for (int i = 0; i < 3; ++i) {
        rn::ptr phase(rn::global(g_module, s_phases[i]));
        if (!phase) return nullptr;
        PyObject* h = PyDict_GetItemWithError(handles, phase.get());
        if (!h || h == Py_None)
            return PyErr_Occurred() ? nullptr : rn::raise(PyExc_KeyError, "a filled URL");
        PyTuple_SET_ITEM(out.get(), i, Py_NewRef(h));
    }
    return out.release();
}

// ---------------------------------------------------------------- instructions

PyObject* instructions(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return rn::raise(PyExc_TypeError, "instructions(f, n)");
    const long n = PyLong_AsLong(args[1]);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    CALLGRIND_ZERO_STATS;
    for (long i = 0; i < n; ++i) {
        PyObject* r = PyObject_CallNoArgs(args[0]);
        if (!r) return nullptr;
        Py_DECREF(r);
    }
    CALLGRIND_DUMP_STATS;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- module

PyMethodDef module_methods[] = {
    {"segment_syscalls", segment_syscalls, METH_O, nullptr},
    {"new_mem_array", (PyCFunction)(void (*)(void))new_mem_array, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"get_handles", (PyCFunction)(void (*)(void))get_handles, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"instructions", (PyCFunction)(void (*)(void))instructions, METH_FASTCALL, nullptr},
    {}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_bench_floors",
                          "Floors of the benchmarks' hot cases (bench/ only).", -1,
                          module_methods};

}  // namespace

PyMODINIT_FUNC PyInit__bench_floors() {
    pool_lock = PyThread_allocate_lock();
    if (!pool_lock) return PyErr_NoMemory();
    const char* field_names[8] = {"uuid", "shape", "dtype", "shm", "data",
                                  "max_pool_size", "pool", "src_ma"};
    for (int i = 0; i < 8; ++i)
        if (!(names[i] = PyUnicode_InternFromString(field_names[i]))) return nullptr;
    s_is_run = PyUnicode_InternFromString("is_run");
    s_cur_frame_num = PyUnicode_InternFromString("cur_frame_num");
    s_cur_frame = PyUnicode_InternFromString("cur_frame");
    s_is_return_num = PyUnicode_InternFromString("is_return_num");
    s_is_copy = PyUnicode_InternFromString("is_copy");
    if (!s_is_run || !s_cur_frame_num || !s_cur_frame || !s_is_return_num || !s_is_copy)
        return nullptr;
    if (!(template_dict = PyDict_New())) return nullptr;
    for (int i = 0; i < 8; ++i)
        if (PyDict_SetItem(template_dict, names[i], Py_None) < 0) return nullptr;
    struct {
        PyObject** slot;
        const char* text;
    } interned[] = {{&s_top, "top"}, {&s_left, "left"}, {&s_height, "height"},
                    {&s_width, "width"}, {&s_bottom, "bottom"}, {&s_right, "right"},
                    {&s_F, "_F"}, {&s_A, "_A"}, {&s_B, "_B"}, {&s_C, "_C"}, {&s_D, "_D"},
                    {&s_y1, "_y1"}, {&s_y2, "_y2"}, {&s_signA, "_signA"}, {&s_np, "np"},
                    {&s_sign, "sign"}, {&s_Box, "Box"}, {&s_route_dict, "_route_dict"},
                    {&s_get_any, "get_any_from_dict"}, {&s_phases[0], "PHASE_BEFORE"},
                    {&s_phases[1], "PHASE_DURING"}, {&s_phases[2], "PHASE_AFTER"}};
    for (auto& i : interned)
        if (!(*i.slot = PyUnicode_InternFromString(i.text))) return nullptr;
    if (!(box_template = PyDict_New())) return nullptr;
    for (PyObject* name : {s_top, s_left, s_height, s_width, s_bottom, s_right})
        if (PyDict_SetItem(box_template, name, Py_None) < 0) return nullptr;
    rn::ptr m(PyModule_Create(&module_def));
    if (!m) return nullptr;
    g_module = m.get();
    borrow_type = (PyTypeObject*)PyType_FromModuleAndSpec(m.get(), &borrow_spec, nullptr);
    reader_type = (PyTypeObject*)PyType_FromModuleAndSpec(m.get(), &reader_spec, nullptr);
    box_type = (PyTypeObject*)PyType_FromModuleAndSpec(m.get(), &box_spec, nullptr);
    line_type = (PyTypeObject*)PyType_FromModuleAndSpec(m.get(), &line_spec, nullptr);
    if (!borrow_type || !reader_type || !box_type || !line_type ||
        PyModule_AddObjectRef(m.get(), "Reader", (PyObject*)reader_type) < 0 ||
        PyModule_AddObjectRef(m.get(), "Box", (PyObject*)box_type) < 0 ||
        PyModule_AddObjectRef(m.get(), "Line", (PyObject*)line_type) < 0)
        return nullptr;
    return m.release();
}
