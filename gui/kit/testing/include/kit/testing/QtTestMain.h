#pragma once
// The main of a GUI test program: one QApplication for the whole program (Qt allows
// one per process), on the offscreen platform unless the environment names another, so
// widget tests need no display. Include it in exactly one source of the program.
#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
