#pragma once
// The bottom line of the chat pane: prompt, image button, text field, send
// button, and the matching slash commands above it while one is typed.
// Results and failures are transient notices of the window.

#include "models.h"
#include "images/image_send.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QToolButton;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

struct ChatCommand {
    QString command;
    QString argumentHint;  // empty: the command takes no argument
    QString description;
};
// In the order the suggestions list them.
const std::vector<ChatCommand>& chatCommands();
// The commands offered for the field's text: while it starts with "/" and
// holds no blank, those whose command starts with it in lower case.
std::vector<ChatCommand> commandSuggestions(const QString& text);
// "ann@general/#lobby ❯ ", "ann@dm/bob ❯ ", or "❯ " alone when compact or
// no channel is open.
QString composerPrompt(bool compact, const std::optional<Channel>& channel, const std::optional<ServerSummary>& server,
                       const QString& me);
// What /queue answers for the call's music state (none: no call or nothing known).
QString queueNotice(const std::optional<MusicState>& state);

class Composer : public QWidget {
    Q_OBJECT
public:
    explicit Composer(ChatStore& store, QWidget* parent = nullptr);
    ~Composer() override;

    // What the pane shows: the open channel, the open server's summary and
    // whether writing is allowed (a channel is open and nothing locks it).
    void setContext(std::optional<Channel> channel, std::optional<ServerSummary> server, bool enabled);
    // Narrow layout (window under 800): no prompt beyond "❯ ".
    void setCompact(bool compact);
    // A message, a command or an image is being sent.
    bool busy() const;

    // Where picked images come from; the platform's open-file dialog unless
    // replaced (tests hand in a path).
    void setImageFileSource(ImageFileSource source);

    // The field's text, sent or run as a command (also the field's Return).
    QCoro::Task<void> send();
    // Picks, confirms and sends one image (also the image button).
    QCoro::Task<void> pickImage();

signals:
    void busyChanged(bool busy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<void> runCommand(QString text);
    void setBusy(bool busy);
    void notice(const QString& text);
    void updateState();
    void updateSuggestions();
    void takeSuggestion(const ChatCommand& command);

    struct State;
    State* state_ = nullptr;
    ChatStore& store_;
};

}  // namespace velmarth::screens
