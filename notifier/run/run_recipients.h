// The run's recipients as the delivery and the journal see them: the list the configuration
// gives, read alongside the run's identity, and the queue of those this run sends to.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "notifier/delivery/delivery_engine.h"
#include "notifier/input/recipients.h"
#include "notifier/journal/run_identity.h"
#include "notifier/run/run_ledger.h"
#include "util/identifier_list.h"

namespace notifier {

// The recipients this run sends to, in list order, as its ledger says: everyone, or those the
// journal it continues leaves to it.
class ListedRecipients final : public RecipientQueue {
 public:
  ListedRecipients(const util::IdentifierList& doid, const RunLedger& ledger)
      : doid_(doid), ledger_(ledger) {}

  std::optional<Recipient> next() override {
    while (next_ < doid_.size()) {
      const std::size_t j = next_++;
      if (ledger_.sendsTo(j + 1)) {
        return Recipient{.position = j + 1, .identifier = doid_[j]};
      }
    }
    return std::nullopt;
  }

 private:
  const util::IdentifierList& doid_;
  const RunLedger& ledger_;
  std::size_t next_ = 0;
};

// The run's recipient list, and beside it, when the run keeps a journal, the run's identity,
// which takes every enciphered identifier as it streams by.
class IdentifiedRecipients final : public RecipientSink {
 public:
  IdentifiedRecipients(DecipheredRecipients& recipients, RunIdentity* identity)
      : recipients_(recipients), identity_(identity) {}

  void add(std::string_view oid) override {
    recipients_.add(oid);
    if (identity_ != nullptr) identity_->addIdentifier(oid);
  }
  void clear() override {
    recipients_.clear();
    if (identity_ != nullptr) identity_->clearIdentifiers();
  }

 private:
  DecipheredRecipients& recipients_;
  RunIdentity* identity_;
};

}  // namespace notifier
