#pragma once
// "New message": search the people the user can message and open a
// conversation with the chosen one.

#include "chat_store.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <vector>

namespace velmarth::screens {

// The contacts whose user name contains the trimmed search text in any mix
// of cases, in the order given; all of them for an empty search. User ids
// never match.
std::vector<ConversationContact> matchingContacts(const std::vector<ConversationContact>& contacts,
                                                  const QString& search);

// Completes when the dialog and the opening of a conversation have ended.
// Object names: "newDmDialog", "dmSearchField", "contact-" + user id,
// "contactsFailed", "contactsEmpty", "contactsLoading".
QCoro::Task<void> showNewDmDialog(QWidget* context, ChatStore& store);

}  // namespace velmarth::screens
