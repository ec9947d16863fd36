/*
 * Builds a fixed JSON array of three templates, each with the same five keys and a config whose
 * fields depend on its type.
 */
#include "services/extensions/integration_templates.hpp"

#include <boost/json/object.hpp>

namespace quorvanta::services {
namespace {

boost::json::object make_template(const char* id, const char* name, const char* description,
                                  const char* type, boost::json::object config) {
  boost::json::object t;
  t["id"] = id;
  t["name"] = name;
  t["description"] = description;
  t["type"] = type;
  t["config"] = std::move(config);
  return t;
}

}  // namespace

boost::json::array integration_templates() {
  boost::json::object slack;
  // The path ends in dots, so the user has to put in their own address before anything can be
  // delivered.
  slack["url"] = "https://hooks.slack.com/services/...";
  slack["events"] = boost::json::array{"query_completed", "alert_triggered"};

  boost::json::object email;
  email["trigger"] = "schedule";
  // Cron form: minute 0, hour 9, any day of the month, any month, weekday 1, which is Monday.
  email["schedule"] = "0 9 * * 1";
  email["action"] = "send_email";

  boost::json::object grafana;
  grafana["endpoint"] = "http://grafana.example.com:3000/api/datasources/proxy/1/write";
  grafana["auth_type"] = "bearer";

  return boost::json::array{
      make_template("slack_notifications", "Slack 通知", "将查询结果和警报发送到 Slack", "webhook",
                    std::move(slack)),
      make_template("email_reports", "邮件报告", "定期发送数据报告邮件", "automation",
                    std::move(email)),
      make_template("grafana_dashboard", "Grafana 仪表板", "将数据推送到 Grafana", "api",
                    std::move(grafana)),
  };
}

}  // namespace quorvanta::services
