// Reading the attributes an element is expected to have, through the
// framework's XML model, without making a name text for every attribute:
// each known name is looked up, and only attributes that are present get a
// wrapper and have their value read.
#pragma once

#include <cstddef>
#include <vector>

#include "quarn/qn_xml.h"

namespace xmlattributes {

enum class Order {
    kAny,       // each rule sets a value of its own: the order in the file does not matter
    kDocument,  // later attributes override earlier ones: applied in document order
};

// Calls apply(rule, value) for every rule whose attribute (rule.name, a
// CQnString) the element has.
template <typename Rules, typename Apply>
void ForEachNamedAttribute(CQnXmlDomElement* element, const Rules& rules, Order order, Apply apply) {
    static const CQnString noPrefix;
    struct Found {
        CQnXmlDomAttribute* attribute;
        const typename Rules::value_type* rule;
    };
    std::vector<Found> found;
    for (const auto& rule : rules) {
        CQnXmlDomAttribute* attribute = element->GetAttributeNode(rule.name, noPrefix);
        if (attribute == nullptr) continue;
        if (order == Order::kAny) {
            apply(rule, attribute->GetValue());
        } else {
            found.push_back({attribute, &rule});
        }
    }
    if (found.size() == 1) apply(*found.front().rule, found.front().attribute->GetValue());
    if (found.size() <= 1) return;
    CQnList<CQnXmlDomAttribute*> attributes;
    element->GetAttributes(attributes);
    for (CQnXmlDomAttribute* attribute : attributes)
        for (const Found& f : found)
            if (f.attribute == attribute) apply(*f.rule, attribute->GetValue());
}

}  // namespace xmlattributes
