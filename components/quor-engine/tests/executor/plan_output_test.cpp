// PlanOutput's kinds keep their numbers: the Python conversion matches on them.

#include <gtest/gtest.h>

#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::executor {
namespace executor_plan_output_test {
namespace {

TEST(PlanOutput, KindNumbersAndNames) {
    EXPECT_EQ(output_kind(PlanOutput(Series{})), OutputKind::Series);
    EXPECT_EQ(output_kind(PlanOutput(TimeSeries{})), OutputKind::TimeSeries);
    EXPECT_EQ(static_cast<int>(output_kind(PlanOutput(TrajectoryOutput{}))), 9);
    EXPECT_EQ(static_cast<int>(output_kind(PlanOutput(GridOutput{}))), 24);
    EXPECT_EQ(static_cast<int>(output_kind(PlanOutput(ClusteringOutput{}))), 29);
    EXPECT_EQ(output_kind_name(OutputKind::HydrophobicDefect), "HydrophobicDefect");
    EXPECT_EQ(output_kind_name(output_kind(PlanOutput(PcaOutput{}))), "Pca");
    // Fixed-shape defaults that hold before a plan fills anything.
    EXPECT_EQ(H2OrderOutput{}.dipole_unit, "debye");
    EXPECT_EQ(H2OrderOutput{}.dipole_cols, 3u);
    EXPECT_EQ(LipidFlipFlopOutput{}.cols, 4u);
}

}  // namespace
}  // namespace executor_plan_output_test
}  // namespace quor_engine::executor
