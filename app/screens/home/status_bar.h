#pragma once
// The home screen's bottom line: connection, encryption epoch, voice, update
// state with its install action, and the user's own name and game.

#include <QFrame>
#include <QString>

class QLabel;

namespace velmarth {
class ChatStore;
class Updates;
}  // namespace velmarth

namespace velmarth::screens {

class ElidingLabel;
class UpdateSegment;
class OwnSegment;

class StatusBar : public QFrame {
    Q_OBJECT
public:
    StatusBar(ChatStore& store, Updates& updates, QWidget* parent = nullptr);
    ~StatusBar() override;

    bool compact() const { return compact_; }
    void setCompact(bool compact);
    void refresh();

private:
    // Politely says a change of the connection or of the encryption state.
    void announceChanges(const QString& connection, const QString& encryption);

    ChatStore& store_;
    Updates& updates_;
    bool compact_ = false;
    QFrame* connection_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* connectionLabel_ = nullptr;
    QFrame* encryption_ = nullptr;
    QLabel* encryptionLabel_ = nullptr;
    QFrame* voice_ = nullptr;
    ElidingLabel* voiceLabel_ = nullptr;
    UpdateSegment* update_ = nullptr;
    OwnSegment* own_ = nullptr;
    bool wasReady_ = false;
    QString spokenConnection_;
    QString spokenServer_;
    QString spokenEncryption_;
};

}  // namespace velmarth::screens
