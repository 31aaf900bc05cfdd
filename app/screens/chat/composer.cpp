#include "screens/chat/composer.h"

namespace velmarth::screens {

struct Composer::State {};

Composer::Composer(ChatStore& store, QWidget* parent) : QWidget(parent), state_(new State), store_(store)
{
    setObjectName(QStringLiteral("composer"));
}

Composer::~Composer() { delete state_; }

void Composer::setContext(std::optional<Channel>, std::optional<ServerSummary>, bool) {}
bool Composer::busy() const { return false; }

}  // namespace velmarth::screens
