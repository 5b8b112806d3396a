/*
 * Minimises the packing penalty over the pose variables of the molecules, within bounds, by the
 * GENCAN method. optimize_gencan prepares the molecule data, variables and bounds, then runs
 * GencanSolver: solve() evaluates, tests for convergence, picks a direction and searches along it
 * until a test or the iteration limit stops it, and finish() evaluates once more. The solver works
 * through one Objective, whose evaluations overwrite the caller's positions, so after a line
 * search these may belong to a rejected trial. evaluate_state computes the same penalty for
 * positions as they stand.
 */
#include "gencan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>

#include "vorn_pack/error.hpp"

namespace vorn_pack {

// Being set is enough: a variable set to `0` or to nothing also switches on.
bool env_switch(const char* name) { return std::getenv(name) != nullptr; }

// Drops the plus sign and leading zeros that printf puts in the exponent: 0.0123 prints as
// `1.230e-02` and returns as `1.230e-2`, and 1 returns as `1.000e0`. Infinity and NaN have no `e`
// in their text and return as printed.
std::string format_exp3(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3e", static_cast<double>(v));
    std::string s(buf);
    const std::size_t e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        neg = exp[0] == '-';
        exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
}

std::vector<MolInfo> build_mol_info(const std::vector<StructureSpec>& structures, std::span<const AtomRecord> atoms,
                                    const std::vector<std::size_t>& mol_structures,
                                    const std::vector<TemplateEntry>& templates, std::optional<std::size_t> active_spec,
                                    std::optional<std::size_t> active_mol) {
    const std::size_t nmol = mol_structures.size();
    std::vector<MolInfo> mols(nmol);
    for (std::size_t a = 0; a < atoms.size(); ++a) {
        // mol_id counts from 1; 0 and negative ids fall to the first molecule, and ids above the
        // molecule count are skipped.
        const auto m = static_cast<std::size_t>(std::max(atoms[a].mol_id, 1) - 1);
        if (m < nmol) mols[m].atom_indices.push_back(a);
    }
    for (std::size_t i = 0; i < nmol; ++i) {
        const std::size_t k = mol_structures[i];
        if (k >= templates.size()) throw PackError::placement("missing template entry");
        MolInfo& m = mols[i];
        // active_mol takes precedence over active_spec; with neither set, every molecule is
        // active. `included` below is stricter, as a molecule must match both where both are set.
        m.active = active_mol ? i == *active_mol : active_spec ? k == *active_spec : true;
        const bool included = (!active_spec || k == *active_spec) && (!active_mol || i == *active_mol);
        const TemplateEntry& t = templates[k];
        // atom_indices and local_coords are parallel lists, the n-th atom of the molecule against
        // the n-th of the template, so their lengths must agree.
        if (m.atom_indices.size() != t.templ.atoms.size()) {
            throw PackError::placement("molecule atom count does not match template");
        }
        m.local_coords.reserve(t.templ.atoms.size());
        for (const AtomRecord& a : t.templ.atoms) m.local_coords.push_back(a.position);
        const StructureSpec& s = structures[k];
        if (included) {
            m.constraints = s.constraints;
            for (const AtomConstraintSpec& ac : s.atom_constraints) {
                for (std::size_t idx : ac.indices) {
                    // Constraint indices count from 1 and are stored from 0, so index 1 becomes 0.
                    // Index 0 names no atom and is dropped, as the subtraction would wrap round.
                    if (idx == 0) continue;
                    m.atom_constraints.emplace_back(idx - 1, ac.constraint);
                }
            }
            // A fixed molecule neither moves nor turns.
            m.movable = !s.fixed;
            m.rotate = s.rotate && !s.fixed;
        }
        m.rot_bounds = s.rot_bounds;
    }
    return mols;
}

namespace {

// A NaN leaves the running maximum as it is.
float nan_max(float acc, float v) { return std::isnan(v) ? acc : std::max(acc, v); }

}  // namespace

// Compares the first `count` components of the gradient `g` with central differences of `f` and
// returns the largest relative error. `f` runs twice for each component, on a copy of `x` in which
// one entry is displaced.
float gradient_check_error(std::span<const float> x, std::span<const float> g, std::size_t count,
                           const std::function<float(std::span<const float>)>& f) {
    // Units in the last place of f that a difference of two evaluations may carry as noise: the
    // two sums differ in a few terms and in the rounding of every partial sum after them.
    constexpr float kNoiseUlps = 64.0f;
    constexpr float eps = std::numeric_limits<float>::epsilon();
    std::vector<float> xs(x.begin(), x.end());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(count, xs.size()); ++i) {
        // The step grows with the coordinate, so that x +- h stays many units in the last place
        // away from x wherever the molecule is.
        const float h = 0.0001f * std::max(1.0f, std::fabs(x[i]));
        xs[i] = x[i] + h;
        const float up = xs[i];
        const float fp = f(xs);
        xs[i] = x[i] - h;
        const float down = xs[i];
        const float fm = f(xs);
        // Put back exactly, so that the next component is tested with the others at their own
        // values.
        xs[i] = x[i];
        // The step actually taken: x +- h rounds at large coordinates.
        const float step = up - down;
        if (!(step > 0.0f)) continue;
        const float fd = (fp - fm) / step;
        const float diff = std::fabs(fd - g[i]);
        // The noise in f, divided by the step, is the smallest slope error the difference can
        // show. With f near 1 and a step of 0.0002 that is 64 * 1.19e-7 / 0.0002, about 0.038; a
        // smaller deviation counts as agreement.
        const float resolution = kNoiseUlps * eps * std::fmax(std::fabs(fp), std::fabs(fm)) / step;
        if (diff <= resolution) continue;
        // The floor in the divisor keeps two slopes near zero from giving a division by zero.
        worst = nan_max(worst, diff / std::max({std::fabs(fd), std::fabs(g[i]), 0.000001f}));
    }
    return worst;
}

float largest_radius(std::span<const AtomParams> params) {
    float r = 0.0f;
    for (const AtomParams& p : params) r = nan_max(r, p.radius);
    return r;
}

namespace {

// Gives a list only when some molecules are active and others are not. When all are active, and
// equally when none is, it returns nothing, and the callers then pass a null pointer instead of a
// list.
std::optional<std::vector<std::size_t>> active_atom_list(const std::vector<MolInfo>& mols) {
    bool any_active = false;
    bool any_inactive = false;
    for (const MolInfo& m : mols) (m.active ? any_active : any_inactive) = true;
    if (!any_active || !any_inactive) return std::nullopt;
    std::vector<std::size_t> list;
    for (const MolInfo& m : mols) {
        if (m.active) list.insert(list.end(), m.atom_indices.begin(), m.atom_indices.end());
    }
    // Molecules are appended one after the other, and their atoms need not lie in that order in
    // the records.
    std::sort(list.begin(), list.end());
    return list;
}

std::string opt_text(std::optional<std::size_t> v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

struct Counters {
    std::uint64_t iters = 0, obj = 0, obj_only = 0, eval_grad = 0, hess_vec = 0, cg_iters = 0, ls_trials = 0;
};

// The objective of one call over its variables, with what evaluating it keeps from call to call.
struct Objective {
    const GencanProblem& call;
    const std::vector<MolInfo>& mols;
    const std::vector<std::size_t>* active;
    float fbins;
    float max_radius;
    ObjectiveBuffer buf;
    RotationTrig trig;
    Counters counters;
    const StreamEmitter& emitter;

    // Built anew for each evaluation from references and settings, so both kinds of evaluation see
    // the same problem.
    PenaltyInputs penalty_inputs() const {
        return {call.atoms, call.positions, call.params, fbins, max_radius, mols, active, call.pbc,
                call.config.use_short_tol, call.include_overlap};
    }
    // Value without gradient, for line-search trials. Like eval_grad it moves the caller's
    // positions to `x` and leaves them there. The counters are not touched; the callers count.
    Evaluation eval_only(const std::vector<float>& x) {
        emitter.report_tick();
        update_positions(x, call.poses, mols, {}, call.positions, &trig);
        return compute_penalty(penalty_inputs(), buf, false);
    }
    // The order matters: update_positions is given `trig` first, and the gradient step takes the
    // same `trig` for the same `x`. grad_pos is zeroed in between, as it still holds the last
    // evaluation, and then carries the atom gradients from compute_penalty to the conversion into
    // variables.
    Evaluation eval_grad(const std::vector<float>& x, std::vector<float>& g) {
        emitter.report_tick();
        update_positions(x, call.poses, mols, {}, call.positions, &trig);
        buf.grad_pos.assign(call.atoms.size(), Row3{0.0f, 0.0f, 0.0f});
        const Evaluation e = compute_penalty(penalty_inputs(), buf, true);
        compute_gradient_from_grad_pos_into(buf.grad_pos, x, mols, g, &trig);
        return e;
    }
};

// Non-monotone search along the spectral direction: a trial passes when it lies sufficiently below
// `fmax`, the largest of the recent values, so it may be higher than `f`. `gd` is the slope along
// `d` and must be negative. Returns nothing after 40 failed trials, or once the step is below
// 1e-12 after at least four.
std::optional<std::pair<std::vector<float>, float>> line_search_spg(const std::vector<float>& x,
                                                                    const std::vector<float>& d, const Bounds& bounds,
                                                                    float gd, float f, float fmax, Objective& obj) {
    if (gd >= 0.0f) return std::nullopt;
    float alpha = 1.0f;
    std::vector<float> xt;
    for (int k = 0; k < 40; ++k) {
        project_step_into(x, d, bounds, alpha, xt);
        ++obj.counters.ls_trials;
        ++obj.counters.obj_only;
        const float ft = obj.eval_only(xt).value;
        if (ft <= fmax + 0.0001f * alpha * gd) return std::make_pair(xt, ft);
        if (k >= 3 && alpha < 1e-12f) return std::nullopt;
        // Minimum of the parabola through f, the slope gd and ft. With f = fmax = 10, gd = -4,
        // alpha = 1 and ft = 12: q = 12 and a = 4 / 12, about 0.33. Outside 0.1 to 0.9 of alpha,
        // the step is halved instead. A NaN value fails the test above and also leads to halving.
        const float q = 2.0f * (ft - f - gd * alpha);
        const float a = q > 0.0f ? -gd * alpha * alpha / q : alpha / 2.0f;
        alpha = (a >= 0.1f * alpha && a <= 0.9f * alpha) ? a : alpha / 2.0f;
    }
    return std::nullopt;
}

// True as soon as one component of `step` counts as a move. The limit is relative to the reference
// value, with a tiny absolute floor for references at zero.
bool any_moves(const std::vector<float>& step, const std::vector<float>& ref) {
    for (std::size_t i = 0; i < step.size(); ++i) {
        if (std::fabs(step[i]) > std::max(1e-10f * std::fabs(ref[i]), 1e-20f)) return true;
    }
    return false;
}

}  // namespace

// Evaluates without variables or poses: the positions are taken as given and not changed. The atom
// gradients stay in buffer.grad_pos. The fallback for fbins must match the one in optimize_gencan,
// or the two would evaluate under different settings.
Evaluation evaluate_state(const PackConfig& config, const std::vector<AtomRecord>& atoms,
                          const std::vector<Row3>& positions, const std::vector<AtomParams>& params,
                          const std::vector<std::size_t>& mol_structures, const std::vector<TemplateEntry>& templates,
                          const std::optional<quor_core::PbcBox>& pbc, bool use_short_tol, bool include_overlap,
                          std::optional<std::size_t> active_spec, std::optional<std::size_t> active_mol,
                          ObjectiveBuffer& buffer) {
    const std::vector<MolInfo> mols =
        build_mol_info(config.structures, atoms, mol_structures, templates, active_spec, active_mol);
    const auto active = active_atom_list(mols);
    buffer.grad_pos.assign(atoms.size(), Row3{0.0f, 0.0f, 0.0f});
    return compute_penalty({atoms, positions, params, config.fbins.value_or(1.7320508f), largest_radius(params), mols, active ? &*active : nullptr, pbc, use_short_tol, include_overlap}, buffer, true);
}

namespace {

using Accepted = std::optional<std::pair<std::vector<float>, float>>;

// The projected gradient at x: its squared norm, over all variables and over the free ones (those
// strictly inside their bounds), its largest component and which variables are free.
struct ProjectedGradient {
    float gp2 = 0.0f, gi2 = 0.0f, supn = 0.0f;
    std::size_t nfree = 0;
    std::vector<bool> is_free;
};

ProjectedGradient project_gradient(const std::vector<float>& x, const std::vector<float>& g, const Bounds& bounds) {
    const std::size_t n = x.size();
    ProjectedGradient pg;
    pg.is_free.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The move a unit gradient step makes after clipping to the bounds. At x = 0 with lower
        // bound 0, g = 2 gives 0, since the step would leave the box, while g = -2 gives 2 if the
        // upper bound allows it. A variable held at a bound thus does not delay convergence.
        const float v = std::min(bounds.upper[i], std::max(bounds.lower[i], x[i] - g[i])) - x[i];
        pg.gp2 += v * v;
        // Strict on both sides, so a variable on a bound is not free, nor is one whose bounds
        // coincide.
        pg.is_free[i] = bounds.lower[i] < x[i] && x[i] < bounds.upper[i];
        if (pg.is_free[i]) {
            pg.gi2 += v * v;
            ++pg.nfree;
        }
        pg.supn = nan_max(pg.supn, std::fabs(v));
    }
    return pg;
}

// How many conjugate-gradient steps a Newton direction may take, and the residual, relative to the
// first, at which it stops.
struct CgLimits {
    std::size_t steps;
    float tol_factor;
};

// The state of one GENCAN call: the variables, their bounds and gradient, the previous step, the
// last accepted values (for the non-monotone line search) and the scratch vectors, reused from
// iteration to iteration.
class GencanSolver {
public:
    GencanSolver(Objective& obj, std::vector<float> x, const Bounds& bounds)
        : obj_(obj), cnt_(obj.counters), x_(std::move(x)), bounds_(bounds), n_(x_.size()), g_(n_) {}

    void check_gradient();
    void solve(std::size_t maxit, float precision);
    Evaluation finish();

private:
    float spectral_step(std::size_t it, const ProjectedGradient& pg, float xnorm, bool have_prev, float sty) const;
    CgLimits cg_limits(const ProjectedGradient& pg) const;
    std::vector<float> newton_direction(const ProjectedGradient& pg, const CgLimits& limits, float delta);
    bool choose_direction(std::vector<float> s, float delta, float& gd);
    Accepted search_in_face(float f, float gd, bool& fallback);
    Accepted extrapolate(float alpha, float amax, std::vector<float> best, float fbest);
    Accepted backtrack(float alpha, float ft, float f, float gd, bool& fallback);

    Objective& obj_;
    Counters& cnt_;
    std::vector<float> x_;
    const Bounds& bounds_;
    // Members are initialised in the order they are declared: n_ reads the size of x_, and g_ is
    // sized by n_, so this order must stay.
    const std::size_t n_;
    // Values of the accepted steps, at most the last ten; solve() takes its `fmax` from them.
    std::deque<float> history_;
    // x_prev_ stays empty until a step has been accepted, which is how solve() knows whether a
    // previous step exists.
    std::vector<float> g_, g_prev_, x_prev_, xt_, xe_, gh_, gm_, xh_, hp_, dspg_, d_;
    // Squared length of the last accepted step, set in solve(); it feeds both the spectral step
    // and the trust radius.
    float sts_ = 0.0f;
    // Set in the first iteration of solve() and used by cg_limits() from then on.
    float supn0_ = 1.0f, ca_ = 0.0f, cb_ = -5.0f;
};

// Tests at most the first 20 variables at the starting point and throws when the relative error
// exceeds 0.01. It belongs before solve(), while x_ still holds the starting variables.
void GencanSolver::check_gradient() {
    ++cnt_.obj;
    obj_.eval_grad(x_, g_);
    const std::size_t m = std::min<std::size_t>(n_, 20);
    std::vector<float> xv;
    const float worst = gradient_check_error(x_, g_, m, [&](std::span<const float> at) {
        ++cnt_.obj_only;
        xv.assign(at.begin(), at.end());
        return obj_.eval_only(xv).value;
    });
    if (worst > 0.01f) throw PackError::invalid("#chkgrad failed: max relative error " + format_exp3(worst));
    // The probes left the positions at the last displaced point; this returns them to x_.
    update_positions(x_, obj_.call.poses, obj_.mols, {}, obj_.call.positions);
}

// The spectral step length: the configured first step, else the Barzilai-Borwein quotient of the
// last step, else the variables' norm over the projected gradient's.
float GencanSolver::spectral_step(std::size_t it, const ProjectedGradient& pg, float xnorm, bool have_prev,
                                  float sty) const {
    const PackConfig& config = obj_.call.config;
    float lambda;
    if (it == 0 && config.gencan_step) {
        lambda = std::fabs(*config.gencan_step);
    } else if (have_prev && sty > 0.0f) {
        // Squared step over step times gradient change, an inverse curvature: with s = 0.1 and y =
        // 0.5 it is 0.01 / 0.05 = 0.2. It needs sty > 0; otherwise the quotient would be negative
        // or a division by zero.
        lambda = std::fabs(sts_ / sty);
    } else {
        lambda = xnorm / std::sqrt(std::max(pg.gp2, 1e-12f));
    }
    return std::clamp(lambda, 1e-10f, 1e10f);
}

CgLimits GencanSolver::cg_limits(const ProjectedGradient& pg) const {
    // With no free variable, the clamp to [1, nf] below would get an upper limit under its lower
    // one, which std::clamp does not allow.
    if (pg.nfree == 0) return {20, 0.1f};
    const float supn = pg.supn;
    float kappa = 1.0f;
    const float tp = std::log10(0.000001f / supn0_);
    if (supn > 0.0f && std::isfinite(tp) && std::fabs(tp) > 1e-12f) {
        // Progress on a logarithmic scale: 0 at the first gradient, 1 at 1e-6. With supn0_ = 1 and
        // supn = 0.001 it is -3 / -6 = 0.5. For 12 free variables the limit becomes 0.5 * 12 + 0.5
        // * 10.8, about 11.4, so 11 steps; 20 is the ceiling.
        kappa = std::min(1.0f, std::max(0.0f, std::log10(supn / supn0_) / tp));
        if (!std::isfinite(kappa)) kappa = 1.0f;
    }
    const float nf = static_cast<float>(pg.nfree);
    float lim = kappa * nf + (1.0f - kappa) * std::max(1.0f, 10.0f * std::log10(std::max(nf, 1.0f)));
    lim = std::clamp(lim, 1.0f, nf);
    CgLimits limits;
    limits.steps = std::clamp<std::size_t>(static_cast<std::size_t>(lim), 1, 20);
    limits.tol_factor = supn > 0.0f ? std::pow(10.0f, ca_ * std::log10(supn) + cb_) : 0.00001f;
    limits.tol_factor = std::isfinite(limits.tol_factor) ? std::clamp(limits.tol_factor, 0.00001f, 0.1f) : 0.1f;
    return limits;
}

// Truncated-Newton direction by conjugate gradients on the free variables, with Hessian-vector
// products from central gradient differences; within the trust radius `delta`.
std::vector<float> GencanSolver::newton_direction(const ProjectedGradient& pg, const CgLimits& limits, float delta) {
    const std::size_t n = n_;
    const std::vector<bool>& is_free = pg.is_free;
    const std::vector<float>& x = x_;
    const std::vector<float>& g = g_;
    std::vector<float> s(n, 0.0f), r(n, 0.0f), p(n, 0.0f);
    float rr = 0.0f, gg = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_free[i]) continue;
        r[i] = -g[i];
        p[i] = -g[i];
        rr += r[i] * r[i];
        gg += g[i] * g[i];
    }
    const float theta = 1e-12f * std::max(gg, 0.0f);
    // Written as a negation so that a NaN residual also returns the zero direction.
    if (!(std::sqrt(rr) >= 0.000001f)) return s;
    const float stop_res = std::sqrt(rr) * std::max(1e-8f, std::min(1.0f, std::max(1e-8f, limits.tol_factor)));
    float q = 0.0f, best_dec = 0.0f;
    int small = 0;
    std::size_t cg_done = 0;
    for (;;) {
        // Kept so that a step that spoils the descent direction can be undone below.
        const std::vector<float> s_copy = s;
        ++cnt_.hess_vec;
        ++cnt_.cg_iters;
        ++cg_done;
        float xmax = 0.0f, pmax = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            xmax = nan_max(xmax, std::fabs(x[i]));
            pmax = nan_max(pmax, std::fabs(p[i]));
        }
        // Difference step: 1e-4 of the largest variable, some thousand units in the last place of
        // the coordinates, yet a few thousandths of an ångström, well inside the range over which
        // the contact penalties bend. A step near 1e-7 of x moves most components by less than one
        // unit in the last place, and the gradient difference is rounding noise. The difference is
        // taken on both sides of x: a one-sided one at this step carries an error of the order of
        // the step itself, which near a solution, where the contacts left are only hundredths of
        // an ångström deep, is as large as the curvature it measures, and the Newton steps stall
        // with the walls still slightly violated.
        const float h = std::max(1e-4f * xmax, 1e-10f) / std::max(pmax, 1e-20f);
        xh_.resize(n);
        for (std::size_t i = 0; i < n; ++i) xh_[i] = x[i] + h * p[i];
        ++cnt_.eval_grad;
        ++cnt_.obj;
        obj_.eval_grad(xh_, gh_);
        for (std::size_t i = 0; i < n; ++i) xh_[i] = x[i] - h * p[i];
        ++cnt_.eval_grad;
        ++cnt_.obj;
        obj_.eval_grad(xh_, gm_);
        hp_.resize(n);
        for (std::size_t i = 0; i < n; ++i) hp_[i] = (gh_[i] - gm_[i]) / (2.0f * h);
        float php = 0.0f, rp = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_free[i]) continue;
            php += p[i] * hp_[i];
            rp += r[i] * p[i];
        }
        // Without clearly positive curvature along p the quadratic model has no usable minimum,
        // and alpha would blow up or change sign. The s gathered so far is kept.
        if (php <= 1e-8f) break;
        const float alpha = rr / php;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_free[i]) continue;
            s[i] += alpha * p[i];
            r[i] -= alpha * hp_[i];
        }
        float smax = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (is_free[i]) smax = nan_max(smax, std::fabs(s[i]));
        }
        if (delta > 0.0f && smax >= delta) {
            if (smax > 0.0f) {
                // Shrinks the whole vector, which keeps its direction: with smax = 0.4 and delta =
                // 0.1 each component is multiplied by 0.25.
                for (float& v : s) v *= delta / smax;
            }
            break;
        }
        float rr_new = 0.0f, gs = 0.0f, ss = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_free[i]) continue;
            rr_new += r[i] * r[i];
            gs += g[i] * s[i];
            ss += s[i] * s[i];
        }
        if (std::sqrt(rr_new) < stop_res) break;
        // Goes back to the previous s if the new one points uphill or is almost at right angles to
        // the gradient. theta holds 1e-12 * gg, so the second test means a cosine below 1e-6 in
        // size.
        if (ss > 0.0f && (gs > 0.0f || ss * theta > gs * gs)) {
            s = s_copy;
            break;
        }
        // Value of the quadratic model after the step. With rr = rp = 4 and php = 8, alpha is 0.5
        // and q changes by 1 - 2 = -1.
        const float q_new = q + 0.5f * alpha * alpha * php - alpha * rp;
        bool moved = false;
        for (std::size_t i = 0; i < n && !moved; ++i) {
            if (is_free[i] && std::fabs(alpha * p[i]) > std::max(1e-10f * std::fabs(s[i]), 1e-20f)) moved = true;
        }
        if (!moved) break;
        const float dec = q - q_new;
        if (std::isfinite(dec)) {
            best_dec = std::max(best_dec, dec);
            if (best_dec > 0.0f && dec <= 0.0001f * best_dec) {
                // Four poor decreases in a row are tolerated and the fifth ends the loop; a good
                // one sets the count back to zero.
                if (small > 3) break;
                ++small;
            } else {
                small = 0;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            // The new p needs the old rr for its quotient, so rr is updated only afterwards.
            if (is_free[i]) p[i] = r[i] + (rr_new / rr) * p[i];
        }
        q = q_new;
        rr = rr_new;
        if (cg_done >= limits.steps) break;
    }
    return s;
}

// The direction `d_` of the step inside the face: the Newton direction, or the spectral one where
// that is not a descent direction (or hardly one), cut to the trust radius. False when neither
// descends.
bool GencanSolver::choose_direction(std::vector<float> s, float delta, float& gd) {
    const std::vector<float>& g = g_;
    d_ = std::move(s);
    gd = dot(g, d_);
    if (gd >= 0.0f) {
        d_ = dspg_;
        gd = dot(g, d_);
        if (gd >= 0.0f) return false;
    } else {
        const float gn = std::sqrt(dot(g, g));
        const float dn = std::sqrt(dot(d_, d_));
        // A cosine within 1e-6 of zero: formally downhill, but with almost no decrease to be had.
        if (gd > -0.000001f * gn * dn) {
            d_ = dspg_;
            gd = dot(g, d_);
            if (gd >= 0.0f) return false;
        }
    }
    float dmax = 0.0f;
    for (float v : d_) dmax = nan_max(dmax, std::fabs(v));
    if (dmax > delta && dmax > 0.0f) {
        for (float& v : d_) v *= delta / dmax;
        // The slope shrinks with the direction, and the line search relies on the two matching.
        gd = dot(g, d_);
    }
    return true;
}

// Doubling the step along `d_` while the value keeps falling.
Accepted GencanSolver::extrapolate(float alpha, float amax, std::vector<float> best, float fbest) {
    const std::size_t n = n_;
    for (int k = 0; k < 39; ++k) {
        // Stops once at the first bound, then goes on past it: with amax = 3 the steps are 1, 2,
        // 3, 6, 12. Beyond amax the projection holds variables at their bounds while the others
        // continue.
        const float a2 = alpha < amax ? std::min(amax, 2.0f * alpha) : 2.0f * alpha;
        project_step_into(x_, d_, bounds_, a2, xe_);
        bool moved = false;
        for (std::size_t i = 0; i < n && !moved; ++i) {
            if (std::fabs(xe_[i] - best[i]) > std::max(1e-10f * std::fabs(best[i]), 1e-20f)) moved = true;
        }
        // Once nothing moves any more, a further doubling would evaluate the same point again.
        if (!moved) break;
        ++cnt_.ls_trials;
        ++cnt_.obj_only;
        const float fe = obj_.eval_only(xe_).value;
        if (fe < fbest) {
            best = xe_;
            fbest = fe;
            alpha = a2;
        } else {
            break;
        }
    }
    return std::make_pair(best, fbest);
}

// Shortening the step along `d_` (safeguarded quadratic interpolation) until the Armijo condition
// holds; `fallback` when it cannot.
Accepted GencanSolver::backtrack(float alpha, float ft, float f, float gd, bool& fallback) {
    const std::size_t n = n_;
    int trials = 0;
    for (;;) {
        if (trials >= 39) {
            fallback = true;
            return std::nullopt;
        }
        float a2;
        if (alpha < 0.1f) {
            a2 = alpha / 2.0f;
        } else {
            // With f = 10, gd = -4, alpha = 1 and ft = 14: q = 16 and a = 4 / 16 = 0.25, which is
            // taken. Once alpha is below 0.1 the step is just halved.
            const float q = 2.0f * (ft - f - gd * alpha);
            const float a = q > 0.0f ? -gd * alpha * alpha / q : alpha / 2.0f;
            a2 = (a >= 0.1f && a <= 0.9f * alpha) ? a : alpha / 2.0f;
        }
        if (!(a2 > 0.0f) || !std::isfinite(a2)) {
            fallback = true;
            return std::nullopt;
        }
        std::vector<float> step(n);
        for (std::size_t i = 0; i < n; ++i) step[i] = a2 * d_[i];
        // At least three shortened steps are tried before a step too small to move anything ends
        // the search.
        if (!any_moves(step, x_) && trials >= 3) {
            fallback = true;
            return std::nullopt;
        }
        project_step_into(x_, d_, bounds_, a2, xt_);
        ++cnt_.ls_trials;
        ++cnt_.obj_only;
        ft = obj_.eval_only(xt_).value;
        alpha = a2;
        ++trials;
        if (ft <= f + 0.0001f * alpha * gd) return std::make_pair(xt_, ft);
    }
}

// Line search inside the face along `d_`, up to the largest step the bounds allow; `fallback`
// when it finds no step and the spectral direction is to be tried.
Accepted GencanSolver::search_in_face(float f, float gd, bool& fallback) {
    const std::size_t n = n_;
    const std::vector<float>& x = x_;
    if (gd >= 0.0f) {
        fallback = true;
        return std::nullopt;
    }
    float amax = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        // Distance to the bound over speed towards it; the smallest counts. With x = 1, upper
        // bound 3 and d = 4, amax is 0.5.
        if (d_[i] > 0.0f) amax = std::min(amax, (bounds_.upper[i] - x[i]) / d_[i]);
        if (d_[i] < 0.0f) amax = std::min(amax, (bounds_.lower[i] - x[i]) / d_[i]);
    }
    // Without a finite bound in the way amax is 1, so the search takes the branch after the `amax
    // > 1` block, where extrapolate() can still double the step.
    amax = std::isfinite(amax) ? std::max(amax, 0.0f) : 1.0f;
    if (amax == 0.0f) {
        fallback = true;
        return std::nullopt;
    }
    float alpha = std::min(amax, 1.0f);
    project_step_into(x, d_, bounds_, alpha, xt_);
    ++cnt_.ls_trials;
    ++cnt_.obj_only;
    float ft = obj_.eval_only(xt_).value;
    if (amax > 1.0f) {
        // Negated so that a NaN value also leads to shortening.
        if (!(ft <= f + 0.0001f * alpha * gd)) return backtrack(alpha, ft, f, gd, fallback);
        ++cnt_.eval_grad;
        ++cnt_.obj;
        std::vector<float> gt;
        obj_.eval_grad(xt_, gt);
        // A slope still more than half as steep as at the start means the minimum lies further on:
        // with gd = -4, a slope of -3 extrapolates, while -1 accepts the point.
        if (dot(gt, d_) < 0.5f * gd) return extrapolate(alpha, amax, xt_, ft);
        return std::make_pair(xt_, ft);
    }
    if (ft < f) return extrapolate(alpha, amax, xt_, ft);
    // ft is not below f here, yet the test can hold where the small term is lost in rounding: at f
    // = 1000, subtracting 0.00001 leaves a float unchanged, and an equal value is accepted.
    if (ft <= f + 0.0001f * alpha * gd) return std::make_pair(xt_, ft);
    return backtrack(alpha, ft, f, gd, fallback);
}

void GencanSolver::solve(std::size_t maxit, float precision) {
    Objective& obj = obj_;
    const std::size_t n = n_;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t it = 0; it < maxit; ++it) {
        cnt_.iters = it + 1;
        ++cnt_.obj;
        obj.emitter.report_tick();
        // The steps of eval_grad are written out here so that the convergence test can come before
        // the conversion to variables, which is then saved on the last round.
        update_positions(x_, obj.call.poses, obj.mols, {}, obj.call.positions, &obj.trig);
        const auto elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        obj.buf.grad_pos.assign(obj.call.atoms.size(), Row3{0.0f, 0.0f, 0.0f});
        const Evaluation e = compute_penalty(obj.penalty_inputs(), obj.buf, true);
        const float f = e.value;
        obj.emitter.report_step(e.max_overlap, e.max_constraint);
        // Both the worst overlap and the worst constraint violation must be within the precision;
        // the penalty value itself is not tested.
        if (e.max_overlap <= precision && e.max_constraint <= precision) break;
        compute_gradient_from_grad_pos_into(obj.buf.grad_pos, x_, obj.mols, g_, &obj.trig);
        const ProjectedGradient pg = project_gradient(x_, g_, bounds_);
        const float supn = pg.supn;
        const float pgnorm = std::sqrt(pg.gp2);
        obj.emitter.emit_gencan_iteration(it, maxit, elapsed_ms, f, e.max_overlap, e.max_constraint, supn, pgnorm);
        if (it == 0) {
            supn0_ = std::max(supn, 1e-12f);
            const float t = std::log10(0.0001f / supn0_);
            if (std::isfinite(t) && std::fabs(t) > 1e-12f) {
                // Fits the tolerance 10^(ca * log10(supn) + cb) through two points: 0.1 at the
                // first gradient and 1e-5 at a gradient of 1e-4. With supn0_ = 1, t = -4, ca_ = 1
                // and cb_ = -1, so supn = 0.001 gives 1e-4.
                ca_ = -4.0f / t;
                cb_ = -1.0f - ca_ * std::log10(supn0_);
            } else {
                ca_ = 0.0f;
                cb_ = -5.0f;
            }
        }
        if (supn <= 0.000001f || pgnorm < 0.000001f) break;

        float xsq = 0.0f;
        for (float v : x_) xsq += v * v;
        const float xnorm = std::max(1.0f, std::sqrt(xsq));
        float sty = 0.0f;
        const bool have_prev = !x_prev_.empty();
        if (have_prev) {
            sts_ = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                const float s = x_[i] - x_prev_[i];
                const float y = g_[i] - g_prev_[i];
                sts_ += s * s;
                sty += s * y;
            }
        }
        const float lambda = spectral_step(it, pg, xnorm, have_prev, sty);
        // The negative factor turns the gradient into a downhill step. Subtracting x_ afterwards
        // leaves the direction from x_ to the projected point.
        project_step_into(x_, g_, bounds_, -lambda, dspg_);
        for (std::size_t i = 0; i < n; ++i) dspg_[i] -= x_[i];

        float fmax = f;
        for (float h : history_) fmax = nan_max(fmax, h);
        Accepted accepted;
        // Stays in the current face while the free variables carry over about 1% of the squared
        // projected gradient: for gp2 = 4, gi2 must exceed 0.04. Otherwise the spectral step is
        // taken, which can release variables from their bounds.
        const bool in_face = pg.gi2 > 0.010000004f * pg.gp2;
        if (in_face) {
            // Ten times the length of the last step, at least 0.01: a step of 0.003 allows 0.03.
            // The first iteration has no last step and uses a tenth of the norm of the variables.
            float delta = it == 0 ? 0.1f * xnorm : 10.0f * std::sqrt(std::max(sts_, 0.0f));
            delta = std::max(delta, 0.01f);
            std::vector<float> s = newton_direction(pg, cg_limits(pg), delta);
            float gd = 0.0f;
            if (!choose_direction(std::move(s), delta, gd)) break;
            bool fallback = false;
            accepted = search_in_face(f, gd, fallback);
            if (fallback && !accepted) {
                const float gds = dot(g_, dspg_);
                if (gds < 0.0f) accepted = line_search_spg(x_, dspg_, bounds_, gds, f, fmax, obj);
            }
        } else {
            const float gd = dot(g_, dspg_);
            if (gd >= 0.0f) break;
            accepted = line_search_spg(x_, dspg_, bounds_, gd, f, fmax, obj);
        }
        // Without an accepted step x_ has not changed, and another round would start from the same
        // point.
        if (!accepted) break;
        history_.push_back(accepted->second);
        if (history_.size() > 10) history_.pop_front();
        // Saved before x_ is replaced: the next round forms its differences from this point and
        // its gradient.
        x_prev_ = x_;
        g_prev_ = g_;
        x_ = std::move(accepted->first);
        const PackConfig& config = obj.call.config;
        if (config.iprint1 && *config.iprint1 > 0 && static_cast<std::int32_t>(it) % *config.iprint1 == 0) {
            std::fprintf(stderr, "gencan iter %zu f=%.6f pg=%.6f\n", it, static_cast<double>(accepted->second),
                         static_cast<double>(pgnorm));
        }
    }
}

// The evaluation at the final variables, which also leaves the positions there.
Evaluation GencanSolver::finish() {
    ++cnt_.obj;
    std::vector<float> gfin;
    return obj_.eval_grad(x_, gfin);
}

// The casts match %llu, since std::uint64_t may be a different type of the same width.
void print_gencan_stats(const GencanProblem& problem, const Counters& cnt) {
    std::fprintf(stderr,
                 "gencan stats active_spec=%s active_mol=%s include_overlap=%s iters=%llu obj=%llu obj_only=%llu "
                 "eval_grad=%llu hess_vec=%llu cg_iters=%llu ls_trials=%llu\n",
                 opt_text(problem.active_spec).c_str(), opt_text(problem.active_mol).c_str(),
                 problem.include_overlap ? "true" : "false", static_cast<unsigned long long>(cnt.iters),
                 static_cast<unsigned long long>(cnt.obj), static_cast<unsigned long long>(cnt.obj_only),
                 static_cast<unsigned long long>(cnt.eval_grad), static_cast<unsigned long long>(cnt.hess_vec),
                 static_cast<unsigned long long>(cnt.cg_iters), static_cast<unsigned long long>(cnt.ls_trials));
}

}  // namespace

Evaluation optimize_gencan(const GencanProblem& problem, const StreamEmitter& emitter) {
    if (problem.poses.empty()) return {};
    const PackConfig& config = problem.config;
    const std::vector<MolInfo> mols = build_mol_info(config.structures, problem.atoms, problem.mol_structures,
                                                     problem.templates, problem.active_spec, problem.active_mol);
    // The atom records take the final positions once, on every way out, rather than at each
    // evaluation.
    struct RecordSync {
        const std::vector<MolInfo>& mols;
        const std::vector<Row3>& positions;
        std::vector<AtomRecord>& atoms;
        ~RecordSync() { copy_positions_to_records(mols, positions, atoms); }
    } record_sync{mols, problem.positions, problem.atoms};
    std::vector<float> x = pack_variables(problem.poses, mols);
    const Bounds bounds = build_bounds(mols, problem.poses);
    if (env_switch("VORN_PACK_TRACE_CALLS")) {
        std::fprintf(stderr, "gencan call active_spec=%s active_mol=%s include_overlap=%s nvars=%zu\n",
                     opt_text(problem.active_spec).c_str(), opt_text(problem.active_mol).c_str(),
                     problem.include_overlap ? "true" : "false", x.size());
    }
    const std::size_t maxit = config.gencan_maxit.value_or(20);
    const bool stats = env_switch("VORN_PACK_TRACE_GENCAN_STATS");
    const float precision = config.precision.value_or(0.01f);
    // Objective keeps a pointer into this list, so it has to outlive `obj`.
    const auto active = active_atom_list(mols);
    Objective obj{problem, mols, active ? &*active : nullptr, config.fbins.value_or(1.7320508f),
                  largest_radius(problem.params), {}, {}, {}, emitter};
    obj.buf.params_fixed = true;  // `params` stands for the whole call
    GencanSolver solver(obj, std::move(x), bounds);
    if (config.chkgrad) solver.check_gradient();
    solver.solve(maxit, precision);
    // Evaluates at the accepted variables and so resets the positions, which record_sync then
    // copies into the atom records on return.
    const Evaluation result = solver.finish();
    if (stats) print_gencan_stats(problem, obj.counters);
    return result;
}

}  // namespace vorn_pack
