/*
 * Builds the agent's fixed-size Qt window, showing the server, device ID and verification code
 * with copy buttons, and runs a DesktopAgent on its own connection thread. The constructor lays
 * out the widgets, starts an engine and then starts a one-second timer. That timer turns the
 * agent's running and connected flags into a state text. Restarting stops the current engine,
 * parks it in stopped_ and starts a fresh one. refresh_status joins parked engines whose threads
 * have finished, and the destructor joins all of them, including the current one.
 */
#include "agent/window/agent_gui.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <exception>

#include "agent/core/app_info.h"
#include "agent/core/output.h"
#include "agent/platform/thread_name.h"
#include "agent/window/state_text.h"

namespace orvi {
namespace {

// The window size is fixed by setFixedSize, so everything in the layout below must fit in 430 by
// 360 pixels.
constexpr int WINDOW_WIDTH = 430;
constexpr int WINDOW_HEIGHT = 360;
constexpr int WINDOW_MARGIN = 18;
constexpr int PANEL_PADDING_X = 18;
constexpr int PANEL_PADDING_Y = 16;
constexpr int HINT_WRAP_WIDTH = 360;
// Period of refresh_status, which also sets how soon finished stopped engines get joined.
constexpr auto REFRESH_INTERVAL = std::chrono::milliseconds(1000);
// A blocking sleep on the GUI thread, between the stop and the start in restart_agent.
constexpr auto RESTART_PAUSE = std::chrono::milliseconds(200);

constexpr const char* WINDOW_BACKGROUND = "#f4f7fb";
constexpr const char* PANEL_BACKGROUND = "#ffffff";
constexpr const char* VALUE_BACKGROUND = "#eef3f8";
constexpr const char* TEXT_COLOUR = "#17202a";
constexpr const char* MUTED_COLOUR = "#667586";
constexpr const char* STATE_COLOUR = "#1677ff";

// Shown wrapped at the bottom of the panel; build_layout reserves its full wrapped height.
const char* const HINT =
    "把设备 ID 和验证码填到 H5 控制台即可绑定。"
    "macOS 请为本程序或其运行环境开启屏幕录制、辅助功能和输入监控。";

// Passes the view's length explicitly, so the text need not be null-terminated.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Segoe UI where it is installed (Windows); elsewhere a sans font that also has the Chinese
// glyphs, so that Latin and Chinese text in one label match.
QFont ui_font(int point_size = -1, bool bold = false) {
  QFont font;
  font.setFamilies(
      {"Segoe UI", "Noto Sans CJK SC", "Microsoft YaHei UI", "Noto Sans", "DejaVu Sans"});
  font.setStyleHint(QFont::SansSerif);
  if (point_size > 0) font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

// Widths given in characters, as wide as that many digits of the widget's font.
int chars_wide(const QWidget* widget, int chars) {
  // For example, 10 chars is ten times the advance of '0' in that widget's own font, so widths
  // grow with a larger font.
  return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars;
}

// Vertical gaps are what the layout gives up first: where a font is taller than the window was
// drawn for, the gaps shrink and no text is cut off.
void add_gap(QVBoxLayout* column, int px) {
  column->addSpacerItem(new QSpacerItem(0, px, QSizePolicy::Minimum, QSizePolicy::Preferred));
}

QString colour_style(const char* colour) {
  return QStringLiteral("color: %1;").arg(colour);
}

QLabel* muted_label(const QString& text, int width_chars, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(colour_style(MUTED_COLOUR));
  label->setMinimumWidth(chars_wide(label, width_chars));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QPushButton* button(const QString& text, int width_chars, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setMinimumWidth(chars_wide(b, width_chars));
  return b;
}

}  // namespace

AgentGui::AgentGui(AgentConfig config, const Platform& platform, AgentSettings settings,
                   QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      platform_(platform),
      settings_(std::move(settings)),
      server_text_(QString::fromStdString(config_.server)),
      device_id_text_(QString::fromStdString(config_.device_id)),
      code_text_(QString::fromStdString(config_.verification_code)),
      state_(qs(STATE_NOT_STARTED)) {
  setWindowTitle(APP_NAME);
  setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  setFont(ui_font());
  build_layout();
  start_agent();
  // The first refresh runs before the timer starts, so the label is set at once rather than a
  // second later.
  refresh_status();
  refresh_timer_.setInterval(REFRESH_INTERVAL);
  // A coarse timer may fire 5% late, and "online" should show within a second.
  refresh_timer_.setTimerType(Qt::PreciseTimer);
  connect(&refresh_timer_, &QTimer::timeout, this, &AgentGui::refresh_status);
  refresh_timer_.start();
}

AgentGui::~AgentGui() {
  // The timer stops first, so refresh_status cannot run during teardown.
  // reap_stopped_engines(true) then joins every engine thread, current and parked, before the
  // members go.
  refresh_timer_.stop();
  stop_agent();
  reap_stopped_engines(true);
}

void AgentGui::build_layout() {
  setObjectName("agentWindow");
  // Lets a plain QWidget paint the background given in its style sheet.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#agentWindow { background: %1; }").arg(WINDOW_BACKGROUND));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(WINDOW_MARGIN, WINDOW_MARGIN, WINDOW_MARGIN, WINDOW_MARGIN);
  auto* panel = new QFrame(this);
  panel->setObjectName("panel");
  panel->setStyleSheet(QStringLiteral("#panel { background: %1; }").arg(PANEL_BACKGROUND));
  outer->addWidget(panel);

  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(PANEL_PADDING_X, PANEL_PADDING_Y, PANEL_PADDING_X, PANEL_PADDING_Y);
  // Spacing is zero because all vertical gaps come from add_gap spacers, which give way first.
  column->setSpacing(0);

  auto* title = new QLabel("ORVI Farsee Agent", panel);
  title->setFont(ui_font(16, true));
  title->setStyleSheet(colour_style(TEXT_COLOUR));
  title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addWidget(title);

  add_gap(column, 2);
  auto* subtitle = new QLabel("Windows/macOS 被控端", panel);
  subtitle->setStyleSheet(colour_style(MUTED_COLOUR));
  subtitle->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addWidget(subtitle);
  add_gap(column, 14);

  // One row: title, value stretched over the rest, and a copy button when `copy_name` is set.
  auto add_row = [&](const char* row_title, const QString& value, const char* value_name,
                     const char* copy_name) {
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(muted_label(row_title, 10, panel));
    auto* value_label = new QLabel(value, panel);
    value_label->setObjectName(value_name);
    value_label->setStyleSheet(
        QStringLiteral("#%1 { background: %2; color: %3; padding: 5px 8px; }")
            .arg(value_name, VALUE_BACKGROUND, TEXT_COLOUR));
    value_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    value_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(value_label, 1);
    if (copy_name) {
      row->addSpacing(8);
      auto* copy_button = button("复制", 6, copy_name, panel);
      // No taller than the value beside it.
      copy_button->setFixedHeight(value_label->sizeHint().height());
      // value is captured by copy when the row is built, so the button copies that text.
      connect(copy_button, &QPushButton::clicked, this, [this, value] { copy(value); });
      row->addWidget(copy_button);
    }
    add_gap(column, 5);
    column->addLayout(row);
    add_gap(column, 5);
  };
  add_row("服务器", server_text_, "serverValue", nullptr);
  add_row("设备 ID", device_id_text_, "deviceIdValue", "deviceIdCopy");
  add_row("验证码", code_text_, "codeValue", "codeCopy");

  add_gap(column, 12);
  auto* state_line = new QHBoxLayout();
  state_line->setSpacing(0);
  state_line->addWidget(muted_label("状态", 10, panel));
  // The only widget kept as a member: refresh_status changes its text.
  state_label_ = new QLabel(state_, panel);
  state_label_->setObjectName("stateText");
  state_label_->setFont(ui_font(10, true));
  state_label_->setStyleSheet(colour_style(STATE_COLOUR));
  state_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  state_line->addWidget(state_label_, 1);
  column->addLayout(state_line);
  add_gap(column, 4);

  add_gap(column, 18);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto* copy_id = button("复制设备 ID", 14, "copyDeviceId", panel);
  auto* copy_code = button("复制验证码", 14, "copyCode", panel);
  auto* restart = button("重启连接", 12, "restart", panel);
  connect(copy_id, &QPushButton::clicked, this, [this] { copy(device_id_text_); });
  connect(copy_code, &QPushButton::clicked, this, [this] { copy(code_text_); });
  connect(restart, &QPushButton::clicked, this, &AgentGui::restart_agent);
  buttons->addWidget(copy_id);
  buttons->addWidget(copy_code);
  buttons->addWidget(restart);
  buttons->addStretch(1);
  column->addLayout(buttons);
  add_gap(column, 8);

  add_gap(column, 12);
  auto* hint = new QLabel(HINT, panel);
  hint->setObjectName("hint");
  hint->setStyleSheet(colour_style(MUTED_COLOUR));
  hint->setWordWrap(true);
  hint->setMaximumWidth(HINT_WRAP_WIDTH);
  hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // A wrapped label would otherwise give up lines before the gaps give up pixels.
  const int hint_width =
      std::min(HINT_WRAP_WIDTH, WINDOW_WIDTH - 2 * WINDOW_MARGIN - 2 * PANEL_PADDING_X);
  hint->setMinimumHeight(hint->heightForWidth(hint_width));
  column->addWidget(hint);
  // The trailing stretch takes any leftover height, so the rows stay packed at the top.
  column->addStretch(1);
}

int AgentGui::run() {
  return QApplication::exec();
}

void AgentGui::copy(const QString& text) {
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  QCoreApplication::processEvents();
}

void AgentGui::start_agent() {
  // A running engine is left alone. A stopped one is parked in stopped_ rather than joined here,
  // so the GUI thread does not wait on its connection thread.
  if (engine_ && engine_->agent->running) return;
  if (engine_) stopped_.push_back(std::move(engine_));
  auto engine = std::make_unique<Engine>();
  engine->agent = std::make_unique<DesktopAgent>(config_, platform_, settings_);
  // The thread keeps a raw Engine pointer. The Engine stays owned by engine_ or stopped_ until
  // reap_stopped_engines joins that thread, so the pointer outlives the thread.
  Engine* e = engine.get();
  engine->thread = std::thread([e] {
    set_thread_name("agent::connection");
    try {
      e->agent->run();
    } catch (const std::exception& error) {
      log_line(std::string("engine stopped: ") + error.what());
    }
    // Set after run returns or throws. reap_stopped_engines(false) joins only engines with this
    // flag set, so that join does not wait on a live connection.
    e->finished = true;
  });
  engine_ = std::move(engine);
}

void AgentGui::stop_agent() {
  // Only asks the agent to stop; the thread is joined later, by reap_stopped_engines.
  if (engine_) engine_->agent->stop();
}

void AgentGui::restart_agent() {
  stop_agent();
  // The window does not react during this pause; the old connection closes meanwhile.
  std::this_thread::sleep_for(RESTART_PAUSE);
  start_agent();
  refresh_status();
}

void AgentGui::refresh_status() {
  const DesktopAgent* agent = engine_ ? engine_->agent.get() : nullptr;
  // No engine at all counts as not started; agent_state_text gets the three flags.
  const QString text =
      qs(agent_state_text(agent != nullptr, agent && agent->running, agent && agent->connected));
  // The label is set and state_changed emitted only when the text differs, so each change is
  // signalled once.
  if (text != state_) {
    state_ = text;
    state_label_->setText(state_);
    Q_EMIT state_changed(state_);
  }
  // Each tick also joins the parked engines whose threads have finished.
  reap_stopped_engines(false);
}

void AgentGui::reap_stopped_engines(bool wait) {
  // With wait true, every parked thread is joined whether finished or not. With wait false,
  // unfinished ones stay in the list for a later tick.
  std::erase_if(stopped_, [wait](std::unique_ptr<Engine>& e) {
    if (!wait && !e->finished) return false;
    if (e->thread.joinable()) e->thread.join();
    return true;
  });
  // Only the final teardown also joins and drops the current engine.
  if (wait && engine_) {
    if (engine_->thread.joinable()) engine_->thread.join();
    engine_.reset();
  }
}

bool AgentGui::on_close() {
  QMessageBox question(QMessageBox::Question, "退出", "退出后这台电脑会离线，确认退出？",
                       QMessageBox::Ok | QMessageBox::Cancel, this);
  question.setDefaultButton(QMessageBox::Ok);
  // Any answer but Ok keeps the window open and the agent running.
  if (question.exec() != QMessageBox::Ok) return false;
  stop_agent();
  refresh_status();
  return true;
}

void AgentGui::closeEvent(QCloseEvent* event) {
  // Accepting lets the window close; ignoring cancels the close.
  if (on_close()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace orvi
