#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// Fields of a form-encoded text ("a=1&b=2"): a request body, or the query of an address.
// Names match exactly; the first field of a name wins.
//
// Form bodies turn "+" into a space. Install addresses keep "+" as it is: the page builder leaves
// "+" unescaped in the values it writes there, so it stands for itself.
enum class PlusSign
{
    IsSpace,
    IsPlus
};

std::optional<QByteArray> formField(QByteArrayView text, QByteArrayView name, PlusSign plus);
