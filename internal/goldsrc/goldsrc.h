// Gold-source facts: the hardware text of a PC from its firmware record, with the placeholder
// texts firmware makers leave in unset fields treated as absent. Used for the upload slot of a
// gold-source capture and for the device description the service sends.
#pragma once

#include <string>
#include <string_view>

namespace goldsrc {

// The text with its white space runs joined by single blanks, cut to at most 100 bytes; empty
// when it is a placeholder such as "To Be Filled By O.E.M." (any case).
std::string clean(std::string_view text);

// The PC's hardware as one text: the model, with the manufacturer in front unless the model
// already begins with it; empty without a model.
std::string Hardware(std::string_view manufacturer, std::string_view model);

}  // namespace goldsrc

namespace goldsrc {

// The setup state from the image state text of the registry and the audit and OOBE flags:
// "audit", "complete", "oobe", or empty when it cannot be told.
std::string Classify(std::string_view imageState, bool auditInProgress, bool oobeInProgress);

}  // namespace goldsrc
