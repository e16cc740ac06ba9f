/*
 * Builds a connector's prepared state in order: the decoded REALITY block when the outbound's
 * transport has one, then the outbound's own prepare step.
 */
#include "connector/detail/prepared_outbound.h"

#include "connector/outbound.h"

namespace quorb::connector::detail {

PreparedOutbound PreparedOutbound::make(const std::string& name, const Outbound& outbound) {
  PreparedOutbound p;
  if (const auto* t = outbound.transport(); t && t->reality) p.reality = transport::PreparedReality::make(*t);
  outbound.prepare(name, p);
  return p;
}

}  // namespace quorb::connector::detail
