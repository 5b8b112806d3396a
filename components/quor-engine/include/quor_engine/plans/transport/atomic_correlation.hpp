#pragma once
// AtomicCorrelationPlan and CrossCorrelationPlan live with the velocity autocorrelation, the
// family they share a lag scheme with.
#include "quor_engine/plans/transport/velocity_autocorr.hpp"
