/*
 * Pairs the JSON keys of automation rules and their triggers, conditions and actions with struct
 * members, in tables that the closing macros bind to the types.
 */
#include "models/automation_rule.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

constexpr auto kTriggerFields =
    std::make_tuple(field("trigger_type", &AutomationTrigger::trigger_type),
                    field("config", &AutomationTrigger::config));

// The member is operator_ because "operator" is a C++ keyword; the JSON key keeps the plain word.
// The last entry's member shares its name with the field() helper, and the class qualifier keeps
// the two apart.
constexpr auto kConditionFields = std::make_tuple(
    field("condition_type", &AutomationCondition::condition_type),
    field("operator", &AutomationCondition::operator_), field("value", &AutomationCondition::value),
    field("field", &AutomationCondition::field));

constexpr auto kActionFields = std::make_tuple(field("action_type", &AutomationAction::action_type),
                                               field("config", &AutomationAction::config));

// last_executed and execution_count sit in the same table as the rule's definition, so they are
// part of the same JSON object.
constexpr auto kRuleFields = std::make_tuple(
    field("id", &AutomationRule::id), field("name", &AutomationRule::name),
    field("description", &AutomationRule::description), field("trigger", &AutomationRule::trigger),
    field("conditions", &AutomationRule::conditions), field("actions", &AutomationRule::actions),
    field("enabled", &AutomationRule::enabled),
    field("last_executed", &AutomationRule::last_executed),
    field("execution_count", &AutomationRule::execution_count));

}  // namespace

// A table has no effect until its line here binds it to a type.
QV_JSON_RECORD_IMPL(quorvanta::models::AutomationTrigger, "AutomationTrigger", kTriggerFields)
QV_JSON_RECORD_IMPL(quorvanta::models::AutomationCondition, "AutomationCondition", kConditionFields)
QV_JSON_RECORD_IMPL(quorvanta::models::AutomationAction, "AutomationAction", kActionFields)
QV_JSON_RECORD_IMPL(quorvanta::models::AutomationRule, "AutomationRule", kRuleFields)
