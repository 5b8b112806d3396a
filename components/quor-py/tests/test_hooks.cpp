// Test-only module: reaches the binding component's internal routines (runner, chunk sizes, result
// converters, option parsers) so that pytest can check them on real trajectories and hand-made
// records. Built with the tests only; never installed.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "../src/converters.hpp"
#include "../src/options.hpp"
#include "../src/py_core.hpp"
#include "../src/run_plan.hpp"
#include "vorn_structure/projection.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;

namespace {

// Records the size of every chunk and the x coordinate of atom 0 of every frame.
struct CountingPlan {
    std::vector<std::size_t> chunks;
    std::vector<float> x;
    std::optional<std::size_t> atoms_hint;
    void init(const quor_core::System&, const ex::Device&) {
        chunks.clear();
        x.clear();
    }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const ex::Device&) {
        chunks.push_back(chunk.n_frames);
        for (std::size_t f = 0; f < chunk.n_frames; ++f)
            x.push_back(chunk.frame(f)[0][0]);
    }
    ex::PlanOutput finalize() { return ex::Series{x}; }
    std::optional<std::size_t> preferred_n_atoms_hint(const quor_core::System&) const { return atoms_hint; }
};

quor_py::PyTrajectory open(const std::string& topology, const std::string& traj) {
    return quor_py::open_trajectory_auto(traj, vorn_structure::read_system_auto(topology, std::nullopt), std::nullopt,
                                         std::nullopt);
}

}  // namespace

NB_MODULE(quor_py_test_hooks, m) {
    m.def("chunk_frames_heuristic", &quor_py::chunk_frames_heuristic);
    m.def("resolve_chunk_frames",
          [](const std::string& topology, const std::string& traj, std::optional<std::uint64_t> chunk_frames,
             std::optional<std::uint64_t> hint, std::optional<std::vector<std::uint32_t>> atoms, std::uint64_t skip) {
              quor_py::PyTrajectory t = open(topology, traj);
              t.base().skip_frames(skip);
              const std::uint64_t size = quor_py::resolve_chunk_frames(t, chunk_frames, hint, std::move(atoms));
              // Frames left after the choice: the choice reads and rewinds only when it tunes.
              quor_core::FrameChunkBuilder b(t.base().n_atoms(), 64);
              std::uint64_t left = 0;
              while (const std::size_t got = t.base().read_chunk(64, b))
                  left += got;
              return nb::make_tuple(size, left);
          });
    m.def("run_counting_plan",
          [](const std::string& topology, const std::string& traj, std::optional<std::uint64_t> chunk_frames,
             const std::string& device, std::optional<std::size_t> hint, std::uint64_t runs) {
              const quor_core::System system = vorn_structure::read_system_auto(topology, std::nullopt);
              quor_py::PyTrajectory t = quor_py::open_trajectory_auto(traj, system, std::nullopt, std::nullopt);
              CountingPlan plan;
              plan.atoms_hint = hint;
              nb::list results;
              for (std::uint64_t r = 0; r < runs; ++r) {
                  nb::object x = quor_py::series_to_py(
                      quor_py::expect_output<ex::Series>(quor_py::run_plan(plan, t, system, chunk_frames, device)));
                  results.append(nb::make_tuple(plan.chunks, x));
              }
              return results;
          });
    m.def("expect_matrix_from_series", []() {
        return quor_py::expect_output<ex::Matrix>(ex::PlanOutput(ex::Series{{1.0f}})).rows;
    });
    m.def("matrix", [](std::vector<float> v, std::size_t r, std::size_t c) {
        return quor_py::matrix_to_py(std::move(v), r, c);
    });
    m.def("timeseries", [](std::vector<float> t, std::vector<float> v, std::size_t r, std::size_t c) {
        return quor_py::timeseries_to_py(std::move(t), std::move(v), r, c);
    });
    m.def("hist", [](std::vector<float> c, std::vector<std::uint64_t> n) {
        return quor_py::hist_to_py(std::move(c), std::move(n));
    });
    m.def("grid", [](std::size_t a, std::size_t b, std::size_t c) {
        ex::GridOutput g;
        g.dims = {a, b, c};
        const std::size_t n = a * b * c;
        g.mean.assign(n, 1.5f);
        g.std.assign(n, 0.5f);
        g.first.assign(n, 1);
        g.last.assign(n, 2);
        g.min.assign(n, 3);
        g.max.assign(n, 4);
        return quor_py::grid_to_py(std::move(g));
    });
    m.def("pca", [](std::vector<float> values, std::vector<float> vectors, std::size_t k, std::size_t n) {
        return quor_py::pca_to_py(ex::PcaOutput{std::move(values), std::move(vectors), k, n});
    });
    m.def("clustering", [](std::vector<std::int32_t> labels, std::vector<std::uint32_t> centroids,
                           std::vector<std::uint32_t> sizes, std::string method, std::size_t n_frames) {
        return quor_py::clustering_to_py(
            ex::ClusteringOutput{std::move(labels), std::move(centroids), std::move(sizes), std::move(method), n_frames});
    });
    m.def("parse", [](const std::string& parser, const std::string& text) -> int {
        if (parser == "axis")
            return static_cast<int>(quor_py::parse_axis(text));
        if (parser == "lag_mode")
            return static_cast<int>(quor_py::parse_lag_mode(text));
        if (parser == "matrix_mode")
            return static_cast<int>(quor_py::parse_matrix_mode(text));
        if (parser == "pairwise_metric")
            return static_cast<int>(quor_py::parse_pairwise_metric(text));
        if (parser == "density_map_unit")
            return static_cast<int>(quor_py::parse_density_map_unit(text));
        if (parser == "pbc")
            return quor_py::parse_pbc(text) ? 1 : 0;
        throw std::invalid_argument(parser);
    });
}
