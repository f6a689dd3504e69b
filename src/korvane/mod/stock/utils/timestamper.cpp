// korvane.mod.stock.utils.timestamper: DateTime, a datetime that also names
// the bar it stands for (`bar_name`, for instance "open_auction"). Every other
// operation is datetime's own and ignores the name.
#include "kvcore/kvcore.hpp"

namespace {

const kv::Name kBarName{"bar_name"};
const kv::Name kTzinfo{"tzinfo"};
const kv::Name kNew{"__new__"};
const kv::Name kSplit{"split"};

// The fields of a datetime, in constructor order.
const char* const kFields[] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};

py::object base() { return py::reinterpret_borrow<py::object>(kv::lib::datetime().datetime()); }

// DateTime(*args, bar_name=None, **kwargs)
py::object datetime_new(kv::Args& a) {
    py::handle cls = a[0];
    py::dict kwargs = a.dict(2);
    py::object bar_name = kwargs.attr("pop")(kBarName(), py::none());
    py::tuple args = a.tuple(1);
    py::tuple call_args(args.size() + 1);
    call_args[0] = cls;
    for (size_t i = 0; i < args.size(); ++i) call_args[i + 1] = args[i];
    py::object value = py::reinterpret_steal<py::object>(
        kv::check(PyObject_Call(base().attr(kNew()).ptr(), call_args.ptr(), kwargs.ptr())));
    kv::check(PyObject_SetAttr(value.ptr(), kBarName().ptr(), bar_name.ptr()) == 0);
    return value;
}

// replace(year=None, ..., microsecond=None, tzinfo=True): a new value of the
// instance's own class, keeping its bar_name.
py::object datetime_replace(kv::Args& a) {
    py::handle self = a[0];
    py::tuple values(8);
    for (size_t i = 0; i < 7; ++i) {
        py::handle given = a[i + 1];
        values[i] = given.is_none() ? py::object(self.attr(kFields[i])) : py::reinterpret_borrow<py::object>(given);
    }
    py::handle tz = a[8];
    values[7] = tz.ptr() == Py_True ? py::object(self.attr(kTzinfo())) : py::reinterpret_borrow<py::object>(tz);
    py::dict kwargs;
    kwargs[kBarName()] = self.attr(kBarName());
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    return py::reinterpret_steal<py::object>(kv::check(PyObject_Call(cls.ptr(), values.ptr(), kwargs.ptr())));
}

// int(x), as the builtin converts.
py::object to_int(py::handle x) { return py::reinterpret_steal<py::object>(kv::check(PyNumber_Long(x.ptr()))); }

// make_dt(dt, delta=None, bar_name=None): the date of `dt` at the time in
// `delta` ("H:M:S") or at the time of `dt`; no microsecond, no time zone.
py::object datetime_make_dt(kv::Args& a) {
    py::handle cls = a[0], dt = a[1], delta = a[2];
    py::object hour, minute, second;
    if (kv::truth(delta)) {
        py::list parts = delta.attr(kSplit())(":");
        if (parts.size() < 3)
            kv::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
        if (parts.size() > 3) kv::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        hour = parts[0];
        minute = parts[1];
        second = parts[2];
    } else {
        hour = dt.attr("hour");
        minute = dt.attr("minute");
        second = dt.attr("second");
    }
    py::dict kwargs;
    kwargs["year"] = dt.attr("year");
    kwargs["month"] = dt.attr("month");
    kwargs["day"] = dt.attr("day");
    kwargs["hour"] = to_int(hour);
    kwargs["minute"] = to_int(minute);
    kwargs["second"] = to_int(second);
    kwargs[kBarName()] = a[3];
    return py::reinterpret_steal<py::object>(kv::check(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr())));
}

}  // namespace

KV_MODULE(timestamper, m) {
    py::object datetime = base();
    m.attr("datetime") = datetime;

    py::object none = py::none();
    kv::ClassBuilder cls("DateTime", m, py::make_tuple(datetime));
    cls.def_staticmethod("__new__", {kv::arg("cls"), kv::star("args"), kv::starstar("kwargs")}, datetime_new);
    cls.def("replace",
            {kv::arg("self"), kv::arg("year", none), kv::arg("month", none), kv::arg("day", none), kv::arg("hour", none),
             kv::arg("minute", none), kv::arg("second", none), kv::arg("microsecond", none),
             kv::arg("tzinfo", py::reinterpret_borrow<py::object>(Py_True))},
            datetime_replace, "Return a new datetime with new values for the specified fields.");
    cls.def_classmethod("make_dt", {kv::arg("cls"), kv::arg("dt"), kv::arg("delta", none), kv::arg("bar_name", none)},
                        datetime_make_dt);
    m.attr("DateTime") = cls.build();
}
