#pragma once
// GoogleTest printers for Qt's string types, so a failed assertion shows text
// rather than a dump of QChar bytes. Every test target includes this file
// ahead of its sources (see cmake/VelmarthTests.cmake); targets without Qt skip it.

#if __has_include(<QtCore/QString>)

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

// QString lives in the global namespace, so these are found by argument lookup.
inline void PrintTo(const QString& text, std::ostream* os) { *os << ::testing::PrintToString(text.toStdString()); }

inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << ::testing::PrintToString(bytes.toStdString()); }

#endif
