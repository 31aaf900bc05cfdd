// GoogleTest entry point for the screens: one QApplication, offscreen unless
// the environment names a platform, in UTC and en_US, with the app's theme.
#include "common/theme.h"

#include <QApplication>
#include <QLocale>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TZ", "UTC");
    tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VelmarthTests"));
    QApplication::setApplicationName(QStringLiteral("screens-tests"));
    velmarth::screens::applyTheme(app, velmarth::screens::buildTheme());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
