/*
 * Keeps one full-window screen inside an OverlayHost and rebuilds it from the state of ChatStore
 * and Updates. The constructor connects both objects' changed signals to choose() and calls it
 * once, so the window has a screen before any signal arrives. choose() ranks the states and
 * replaces the content only when the resulting kind differs from the current one, then emits
 * kindChanged; a screen of the same kind is left to update itself.
 */
#include "root/velmarth_app.h"

#include "common/overlay_host.h"
#include "home/home_screen.h"
#include "root/restoring_view.h"
#include "sign_in/login_screen.h"
#include "update_required/update_required_screen.h"

#include "chat_store.h"
#include "updates.h"

#include <QLocale>
#include <QVBoxLayout>

namespace velmarth::screens {

VelmarthApp::VelmarthApp(ChatStore& store, Updates& updates, QWidget* parent)
    : QWidget(parent), store_(store), updates_(updates)
{
    setObjectName(QStringLiteral("velmarthApp"));
    setAccessibleName(QStringLiteral("Velmarth Chat"));
    // The one locale the screens are written for, whatever the system's is;
    // every screen below inherits it.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    host_ = new OverlayHost(this);
    layout->addWidget(host_);
    connect(&store_, &ChatStore::changed, this, &VelmarthApp::choose);
    connect(&updates_, &Updates::changed, this, &VelmarthApp::choose);
    choose();
}

VelmarthApp::~VelmarthApp() = default;

void VelmarthApp::choose()
{
    Kind next;
    // The order is the priority: a required update hides every other state, even a restore still
    // in progress.
    if (updates_.updateRequired)
        next = Kind::UpdateRequired;
    else if (store_.restoring)
        next = Kind::Restoring;
    else if (store_.user)
        next = Kind::Home;
    else
        next = Kind::SignIn;
    // Same kind: the screen refreshes itself, and typed text stays.
    if (next == kind_) return;
    kind_ = next;
    QWidget* screen = nullptr;
    switch (next) {
    case Kind::UpdateRequired:
        screen = new UpdateRequiredScreen(updates_);
        break;
    case Kind::Restoring:
        screen = new RestoringView(store_);
        break;
    case Kind::SignIn:
        screen = new LoginScreen(store_);
        break;
    case Kind::Home:
        screen = new HomeScreen(store_, updates_);
        break;
    // None is only the starting value of kind_; the ranking above never picks it, and it is listed
    // so the switch covers every enumerator.
    case Kind::None:
        break;
    }
    host_->setContent(screen);
    emit kindChanged(next);
}

}  // namespace velmarth::screens
