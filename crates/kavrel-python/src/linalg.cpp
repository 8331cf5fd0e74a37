/*
 * Python-facing bodies for the linear-algebra functions, each taking the views the calling
 * convention has already checked. Each body runs one library computation through compute_kept,
 * with the interpreter lock released once. A failure comes back as its display text and is raised
 * as ValueError. Results are handed to NumPy only after the lock is back. A body with several
 * outputs converts each of them first, then lets tuple_result build the tuple, which fails on the
 * first item that failed. A body must not call compute_kept twice, because a second release of the
 * lock is an invariant failure.
 */
#include "kavrel_python/linalg.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrel/application/view/contiguous.hpp"
#include "kavrel/domain/error/error.hpp"
#include "kavrel_ops/application/linalg/bidiagonal.hpp"
#include "kavrel_ops/application/linalg/bunch_kaufman.hpp"
#include "kavrel_ops/application/linalg/bunch_kaufman/decompose.hpp"
#include "kavrel_ops/application/linalg/cholesky.hpp"
#include "kavrel_ops/application/linalg/col_piv_qr/decompose.hpp"
#include "kavrel_ops/application/linalg/eigen.hpp"
#include "kavrel_ops/application/linalg/full_piv_lu.hpp"
#include "kavrel_ops/application/linalg/full_piv_lu/decompose.hpp"
#include "kavrel_ops/application/linalg/hessenberg.hpp"
#include "kavrel_ops/application/linalg/lu/solvers.hpp"
#include "kavrel_ops/application/linalg/matrix_function/exponential.hpp"
#include "kavrel_ops/application/linalg/norms.hpp"
#include "kavrel_ops/application/linalg/products/kronecker.hpp"
#include "kavrel_ops/application/linalg/range.hpp"
#include "kavrel_ops/application/linalg/qr/decompose.hpp"
#include "kavrel_ops/application/linalg/schur.hpp"
#include "kavrel_ops/application/linalg/schur/real_eigenvalues.hpp"
#include "kavrel_ops/application/linalg/svd.hpp"
#include "kavrel_ops/application/linalg/trace.hpp"
#include "kavrel_ops/application/linalg/udu/decompose.hpp"

namespace kavrel_python::linalg {

namespace {

using numpy_bridge::Array;
namespace ch = kavrel_ops::application::linalg::cholesky;
namespace fp = kavrel_ops::application::linalg::full_piv_lu;
namespace lu = kavrel_ops::application::linalg::lu;
namespace qr = kavrel_ops::application::linalg::qr::decompose;
namespace cpq = kavrel_ops::application::linalg::col_piv_qr::decompose;

// --- Shared by the linear-algebra bodies ------------------------------------------------

using convention::Unlocked;

// Every body computes through this: convention::compute_unlocked with the calling thread's
// floating-point flags kept, so that none raised by the input checks, the arithmetic or a range
// fallback reaches the caller, and one the caller had raised survives (the executor's chunks hand
// theirs to this thread). One keeper here serves every entry.
template <class F>
auto compute_kept(CallContext& ctx, F&& compute) {
    // The keeper is made inside the lock-free lambda, so its lifetime covers exactly compute() and
    // ends before without_lock takes the lock back. compute_unlocked then turns a library Result
    // into an Unlocked carrying the error's display text, or passes an Unlocked through unchanged.
    return convention::compute_unlocked(ctx, [&] {
        const kavrel_ops::application::linalg::range::FlagKeeper kept;
        return compute();
    });
}

// A solution vector handed to NumPy without a copy.
PyResult<Ref> vector_result(Array<double, 1>&& x) {
    // into_vec gives up the array's buffer. vector_into_numpy returns NumPy's own empty array for
    // zero elements; otherwise an owner object takes the vector and frees it when the last NumPy
    // array over it dies.
    return numpy_bridge::vector_into_numpy(std::move(x).into_vec());
}

// A row-major result of rows × cols over its own buffer.
Array<double, 2> matrix_result(std::uint64_t rows, std::uint64_t cols, std::vector<double>&& data, const char* what) {
    // The function returns the array itself, not a PyResult, so a data length that differs from
    // rows × cols is never reported as ValueError. It goes through expect with `what` as its text.
    return kavrel::domain::error::expect(Array<double, 2>::from_vec({rows, cols}, std::move(data)), what);
}

}  // namespace

PyResult<Ref> det_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto d = compute_kept(ctx, [&] { return lu::solvers::determinant(a); });
    // The error is already a std::string formatted without the lock, so value_error only wraps it
    // as ValueError.
    if (!d) return python::value_error(std::move(d.error()));
    return convention::float_result(*d);
}

PyResult<Ref> inv_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto r = compute_kept(ctx, [&] { return lu::solvers::inv(a); });
    if (!r) return python::value_error(std::move(r.error()));
    // array_into_numpy2 reuses the result's buffer when it is row-major at offset 0 over exactly
    // its element count. Otherwise it makes one copy in logical order first.
    return numpy_bridge::array_into_numpy2(std::move(*r));
}

PyResult<Ref> solve_py(CallContext& ctx, const ArrayView<double, 2>& a, const ArrayView<double, 1>& b) {
    auto x = compute_kept(ctx, [&] { return lu::solvers::lu_solve(a, b); });
    if (!x) return python::value_error(std::move(x.error()));
    return vector_result(std::move(*x));
}

PyResult<Ref> cholesky_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto f = compute_kept(ctx, [&] { return ch::cholesky_factor(a); });
    if (!f) return python::value_error(std::move(f.error()));
    // Only the L factor of the decomposition is returned; the rest of `f` is dropped with it.
    return numpy_bridge::array_into_numpy2(std::move(f->l));
}

PyResult<Ref> cholesky_solve_py(CallContext& ctx, const ArrayView<double, 2>& a,
                                const ArrayView<double, 1>& b) {
    auto x = compute_kept(ctx, [&] { return ch::cholesky_solution(a, b); });
    if (!x) return python::value_error(std::move(x.error()));
    return vector_result(std::move(*x));
}

PyResult<Ref> cholesky_inv_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto r = compute_kept(ctx, [&] { return ch::cholesky_inverse(a); });
    if (!r) return python::value_error(std::move(r.error()));
    return numpy_bridge::array_into_numpy2(std::move(*r));
}

PyResult<Ref> full_piv_lu_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto f = compute_kept(ctx, [&] { return fp::decompose::full_piv_lu_decompose(a); });
    if (!f) return python::value_error(std::move(f.error()));
    // L and U are built with the lock held.
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(fp::lower_factor(*f)),
                             numpy_bridge::array_into_numpy2(fp::upper_factor(*f)),
                             numpy_bridge::vector_into_numpy(std::move(f->row_perm)),
                             numpy_bridge::vector_into_numpy(std::move(f->col_perm))};
    // All four conversions run before the tuple is built, each into its own PyResult, in the order
    // L, U, row permutation, column permutation.
    return convention::tuple_result(items);
}

// The reduction runs without the lock; Q is formed and R extracted with it held.
PyResult<Ref> qr_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // Q is formed after compute_kept, with the lock held: its arithmetic keeps the caller's flags
    // here.
    const kavrel_ops::application::linalg::range::FlagKeeper kept;
    auto f = compute_kept(ctx, [&] { return qr::factor(a); });
    if (!f) return python::value_error(std::move(f.error()));
    // The dimensions are taken from the factorisation before form_q and extract_r consume it. For
    // a 5×3 input, Q is 5×5 (25 values) and R is 5×3 (15 values).
    const std::uint64_t m = f->rows, n = f->cols;
    auto q = matrix_result(m, m, qr::form_q(*f), "Q shape matches storage");
    auto r = matrix_result(m, n, qr::extract_r(*f), "R shape matches storage");
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(std::move(q)),
                             numpy_bridge::array_into_numpy2(std::move(r))};
    return convention::tuple_result(items);
}

PyResult<Ref> col_piv_qr_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // factor_balanced already delivers Q, R and the permutation as buffers. Unlike qr_py, nothing
    // is formed after the lock is taken back, so no outer keeper is needed here.
    auto d = compute_kept(ctx, [&] { return cpq::factor_balanced(a); });
    if (!d) return python::value_error(std::move(d.error()));
    const std::uint64_t m = d->rows, n = d->cols;
    // Q and R get the same m×m and m×n shapes as in qr_py. The buffers are moved out of `d`, which
    // must not be read afterwards.
    auto q = matrix_result(m, m, std::move(d->q), "Q shape matches storage");
    auto r = matrix_result(m, n, std::move(d->r), "R shape matches storage");
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(std::move(q)),
                             numpy_bridge::array_into_numpy2(std::move(r)),
                             numpy_bridge::vector_into_numpy(std::move(d->perm))};
    return convention::tuple_result(items);
}

// --- Symmetric factorisations, matrix exponential, norms, Kronecker product and trace ----------

namespace {

namespace bk = kavrel_ops::application::linalg::bunch_kaufman;
namespace udu = kavrel_ops::application::linalg::udu::decompose;
namespace norms = kavrel_ops::application::linalg::norms;
namespace kronecker = kavrel_ops::application::linalg::products::kronecker;
namespace exponential = kavrel_ops::application::linalg::matrix_function::exponential;
namespace trace = kavrel_ops::application::linalg::trace;

// The norm named by `ord` (absent: "fro"); a name it does not know is a plain message, not a
// library error.
Unlocked<double> norm_unlocked(const ArrayView<double, 2>& a, const std::optional<std::string>& ord) {
    // An omitted ord and a None ord both arrive as no value and select "fro".
    const std::string_view name = ord ? std::string_view(*ord) : std::string_view("fro");
    const std::optional<norms::NormOrder> order = norms::norm_order(name);
    // An unknown name is rejected before any arithmetic. The ValueError text is the fixed prefix
    // followed by the name exactly as given.
    if (!order) return std::unexpected("Unsupported norm order: " + std::string(name));
    auto r = norms::norm_of(a, *order);
    // Because this function returns an Unlocked, compute_unlocked passes its message through
    // untouched, so the library error is displayed here instead.
    if (!r) return std::unexpected(kavrel::domain::error::display(r.error()));
    return *r;
}

}  // namespace

PyResult<Ref> bunch_kaufman_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // Only the decomposition runs without the lock. The L and D matrices and the permutation
    // vector are derived from `f` afterwards, with the lock held.
    auto f = compute_kept(ctx, [&] { return bk::decompose::bunch_kaufman_decompose(a); });
    if (!f) return python::value_error(std::move(f.error()));
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(bk::l_factor(*f)),
                             numpy_bridge::array_into_numpy2(bk::d_factor(*f)),
                             numpy_bridge::vector_into_numpy(bk::permutation(*f))};
    return convention::tuple_result(items);
}

PyResult<Ref> udu_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto f = compute_kept(ctx, [&] { return udu::udu_decompose(a); });
    if (!f) return python::value_error(std::move(f.error()));
    // U is n×n over the factor's own buffer. The diagonal `d` goes out as a separate vector,
    // second in the tuple.
    auto u = matrix_result(f->n, f->n, std::move(f->u), "U shape matches storage");
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(std::move(u)),
                             numpy_bridge::vector_into_numpy(std::move(f->d))};
    return convention::tuple_result(items);
}

PyResult<Ref> norm_py(CallContext& ctx, const ArrayView<double, 2>& a, const std::optional<std::string>& ord) {
    // norm_unlocked already returns an Unlocked, so both the unsupported-order message and a
    // library error reach value_error the same way.
    auto n = compute_kept(ctx, [&] { return norm_unlocked(a, ord); });
    if (!n) return python::value_error(std::move(n.error()));
    return convention::float_result(*n);
}

PyResult<Ref> matexp_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto e = compute_kept(ctx, [&] { return exponential::matrix_exponential(a); });
    if (!e) return python::value_error(std::move(e.error()));
    return numpy_bridge::array_into_numpy2(std::move(*e));
}

PyResult<Ref> kron_py(CallContext& ctx, const ArrayView<double, 2>& a, const ArrayView<double, 2>& b) {
    // The output shape is whatever kronecker_product returns; the body adds no check of its own.
    auto r = compute_kept(ctx, [&] { return kronecker::kronecker_product(a, b); });
    if (!r) return python::value_error(std::move(r.error()));
    return numpy_bridge::array_into_numpy2(std::move(*r));
}

PyResult<Ref> trace_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // The scalar trace becomes a Python float, as det_py's determinant does.
    auto t = compute_kept(ctx, [&] { return trace::trace_of(a); });
    if (!t) return python::value_error(std::move(t.error()));
    return convention::float_result(*t);
}

// --- Bidiagonalisation and singular value decomposition ---------------------------------------

namespace {

namespace bidiagonal = kavrel_ops::application::linalg::bidiagonal;
namespace svd = kavrel_ops::application::linalg::svd;

}  // namespace

PyResult<Ref> bidiagonalize_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // U, B and V are returned in that order, each as a 2-D array over its own buffer.
    auto d = compute_kept(ctx, [&] { return bidiagonal::bidiagonalize_balanced(a); });
    if (!d) return python::value_error(std::move(d.error()));
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(std::move(d->u)),
                             numpy_bridge::array_into_numpy2(std::move(d->b)),
                             numpy_bridge::array_into_numpy2(std::move(d->v))};
    return convention::tuple_result(items);
}

PyResult<Ref> svd_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    auto r = compute_kept(ctx, [&] { return svd::svd_balanced(a); });
    if (!r) return python::value_error(std::move(r.error()));
    // Vt is V (n×k) read through its transposed layout.
    ArrayView<double, 2> v = ArrayView<double, 2>::of(r->v);
    // Swapping the two axes only relabels the layout and moves no data. A V of 4×2 is read as 2×4.
    auto transposed = v.layout.transpose({1, 0});
    // A failed transpose is raised as ValueError with its error.
    if (!transposed) return python::value_error(transposed.error());
    v.layout = *transposed;
    // to_contiguous copies the transposed view into a fresh row-major array, with the lock held.
    // array_into_numpy2 then takes that buffer without a further copy.
    auto vt = kavrel::application::view::contiguous::to_contiguous(v);
    // The items go out in the order U, singular values, Vt.
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(std::move(r->u)),
                             numpy_bridge::vector_into_numpy(std::move(r->s)),
                             numpy_bridge::array_into_numpy2(std::move(vt))};
    return convention::tuple_result(items);
}

PyResult<Ref> singular_values_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // Only the singular values are computed, and they are returned as one vector.
    auto values = compute_kept(ctx, [&] { return svd::singular_values_balanced(a); });
    if (!values) return python::value_error(std::move(values.error()));
    return numpy_bridge::vector_into_numpy(std::move(*values));
}

// --- Hessenberg, Schur and eigensolvers --------------------------------------------------

namespace {

namespace hess = kavrel_ops::application::linalg::hessenberg;
namespace schur = kavrel_ops::application::linalg::schur;
namespace eigen = kavrel_ops::application::linalg::eigen;

}  // namespace

PyResult<Ref> hessenberg_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // The tuple holds Q first, then the Hessenberg form H.
    auto d = compute_kept(ctx, [&] { return hess::hessenberg_gated(a); });
    if (!d) return python::value_error(std::move(d.error()));
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(std::move(d->q)),
                             numpy_bridge::array_into_numpy2(std::move(d->h))};
    return convention::tuple_result(items);
}

PyResult<Ref> schur_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // The tuple holds Q first, then the quasi-triangular T.
    auto d = compute_kept(ctx, [&] { return schur::real_schur(a); });
    if (!d) return python::value_error(std::move(d.error()));
    PyResult<Ref> items[] = {numpy_bridge::array_into_numpy2(std::move(d->q)),
                             numpy_bridge::array_into_numpy2(std::move(d->t))};
    return convention::tuple_result(items);
}

PyResult<Ref> eigenvalues_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // The eigenvalues come back as a single double vector.
    auto values = compute_kept(ctx, [&] { return schur::real_eigenvalues::eigenvalues(a); });
    if (!values) return python::value_error(std::move(values.error()));
    return numpy_bridge::vector_into_numpy(std::move(*values));
}

PyResult<Ref> symmetric_eigen_py(CallContext& ctx, const ArrayView<double, 2>& a) {
    // The decomposition yields `w` and `v`. The tuple puts the vector `w` first and the matrix `v`
    // second.
    auto d = compute_kept(ctx, [&] { return eigen::symmetric_eigen_jacobi_with_tolerance(a); });
    if (!d) return python::value_error(std::move(d.error()));
    PyResult<Ref> items[] = {numpy_bridge::vector_into_numpy(std::move(d->w)),
                             numpy_bridge::array_into_numpy2(std::move(d->v))};
    return convention::tuple_result(items);
}

}  // namespace kavrel_python::linalg
