// The phases an update run goes through; the window offers its controls by phase.
#pragma once

#include <QString>

namespace korvex {

enum class Phase { checking, downloading, ready, offline, failed, launching };

QString phaseName(Phase phase);

}  // namespace korvex
