// What every test against a server starts from: a fresh environment (data
// folder, home and temporary folder of its own) and srv/, the folder its
// server serves and releases are published into.
#pragma once

#include "support/helpers.h"

#include <gtest/gtest.h>

namespace korvex::test {

class Served : public ::testing::Test {
public:
    TempEnv env;
    QString srv() const { return env.path() + "/srv"; }
    // Where the launcher installs the game.
    QString bundle(const QString& app = "Game.app") const { return env.root() + "/game/" + app; }
};

}  // namespace korvex::test
