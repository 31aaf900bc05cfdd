#include "screens/home/home_screen.h"

namespace velmarth::screens {

struct HomeScreen::State {};

HomeScreen::HomeScreen(ChatStore&, QWidget* parent) : QWidget(parent), state_(new State) {
    setObjectName(QStringLiteral("home"));
}

HomeScreen::~HomeScreen() { delete state_; }

}  // namespace velmarth::screens
