/*
 * Shows a small wizard that collects a base URL, credentials and the parameters of one API
 * operation, runs the operation and prints its answer in a log. The constructor builds the
 * controls first and then runs FormCreate, which fills them. Events reach their handlers through
 * Handle, which turns a thrown standard exception into a message box. Edits to the URL and the
 * basic credentials go straight into the shared object returned by GetOpenAPI_Test, so the final
 * call passes only the operation's own parameters. The two buttons are the user's only way between
 * the pages.
 */
#include "FRMOpenAPIDemo.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>

#include "openapi/qvnOpenAPI_Test.h"
#include "platform/rtl/Resources.h"

namespace qvn {

namespace {
// Serves both as the entry in the drop-down list and as the text the handlers compare with, so the
// two can't drift apart.
const char* const kOperation = "Retrieve_the_location_of_an_IP_address";

QFont Tahoma(int pixels, bool bold = false) {
  QFont f("Tahoma");
  // Sizes are in pixels, like the fixed geometry of the controls, so the text keeps its proportion
  // to them whatever the point size would give on a screen.
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

// The parent given here owns the widget and deletes it, so the pointers the form keeps need no
// delete. The same holds for Label and Edit. The object name also lets a style sheet address the
// panel, as with #pnlLeft.
QFrame* Panel(QWidget* parent, const char* name) {
  auto* p = new QFrame(parent);
  p->setObjectName(name);
  return p;
}

QLabel* Label(QWidget* parent, const char* name, const QString& caption, QRect geometry) {
  auto* l = new QLabel(caption, parent);
  l->setObjectName(name);
  l->setGeometry(geometry);
  return l;
}

QLineEdit* Edit(QWidget* parent, const char* name, QRect geometry, bool masked = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(geometry);
  if (masked) e->setEchoMode(QLineEdit::Password);
  return e;
}

std::string Text(const QLineEdit* e) { return e->text().toStdString(); }
}  // namespace

// Centres the frame, but never beyond the left or top edge, so the title bar stays reachable on a
// small screen. A 1103 x 806 frame goes to (408, 137) on 1920 x 1080; on 1024 x 768 centring would
// give (-40, -19), which becomes (0, 0).
QPoint ScreenCentredPosition(const QRect& frame, const QRect& available) {
  QRect r = frame;
  r.moveCenter(available.center());
  return QPoint(std::max(r.left(), available.left()), std::max(r.top(), available.top()));
}

TFRMOpenAPIDemo::TFRMOpenAPIDemo(QWidget* parent) : QWidget(parent) {
  setObjectName("FRMOpenAPIDemo");
  setWindowTitle("qvnOpenAPI Demo");
  setFont(Tahoma(11));
  // Must come before the move below, which centres the form by its frame size.
  setFixedSize(1103, 806);
  if (QScreen* s = screen()) move(ScreenCentredPosition(frameGeometry(), s->availableGeometry()));
  BuildControls();
  // Runs after BuildControls because it uses the controls, and through Handle so that a failure
  // while loading the URL shows a message instead of leaving the constructor.
  Handle(&TFRMOpenAPIDemo::FormCreate);
}

// Creates all controls at fixed positions and connects the signals last, when every widget a
// handler may touch exists.
void TFRMOpenAPIDemo::BuildControls() {
  // Left band: logo and product labels.
  pnlLeft = Panel(this, "pnlLeft");
  pnlLeft->setGeometry(0, 0, 137, 806);
  pnlLeft->setStyleSheet("#pnlLeft { background: #1d3557; }");
  Image1 = Label(pnlLeft, "Image1", "", QRect(4, 8, 129, 129));
  // Without the resource the label simply stays empty.
  if (const EmbeddedResource* logo = FindEmbeddedResource("qvn_logo")) {
    QPixmap pix;
    pix.loadFromData(logo->Data, static_cast<uint>(logo->Size), "PNG");
    Image1->setPixmap(pix);
    Image1->setAlignment(Qt::AlignCenter);
  }
  Label6 = Label(pnlLeft, "Label6", "Tavmire", QRect(8, 700, 125, 28));
  Label6->setFont(Tahoma(21, true));
  Label10 = Label(pnlLeft, "Label10", "qvnOpenAPI", QRect(8, 730, 125, 22));
  Label10->setFont(Tahoma(16, true));
  Label11 = Label(pnlLeft, "Label11", "qvnwebsockets.dev", QRect(4, 754, 133, 20));
  Label11->setFont(Tahoma(13));
  for (QLabel* l : {Label6, Label10}) l->setStyleSheet("color: #f1faee;");
  Label11->setStyleSheet("color: #4da3ff;");

  // Body: the wizard on top, the log below.
  pnlBody = Panel(this, "pnlBody");
  pnlBody->setGeometry(137, 0, 1103 - 137, 806);
  Panel1 = Panel(pnlBody, "Panel1");
  Panel1->setGeometry(0, 0, pnlBody->width(), 365);

  PageControl1 = new QTabWidget(Panel1);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(0, 0, Panel1->width(), 320);
  PageControl1->setUsesScrollButtons(false);

  // Adds a page and returns it as the parent for its controls. addTab hands the widget over to the
  // tab control, which is why it is created without a parent.
  auto page = [&](const char* name, const char* caption) {
    auto* w = new QWidget;
    w->setObjectName(name);
    PageControl1->addTab(w, caption);
    return w;
  };
  tabEndpoint = page("tabEndpoint", "Endpoint");
  tabAuthBasic = page("tabAuthBasic", "Basic Auth");
  tabAWSSignatureV4 = page("tabAWSSignatureV4", "AWS");
  tabRequest = page("tabRequest", "Request");

  lblURL = Label(tabEndpoint, "lblURL", "URL:", QRect(24, 24, 80, 20));
  txtURL = Edit(tabEndpoint, "txtURL", QRect(24, 46, 510, 24));

  lblAuthorizationBasicUsername =
      Label(tabAuthBasic, "lblAuthorizationBasicUsername", "UserName:", QRect(24, 24, 120, 20));
  txtAuthorizationBasicUsername = Edit(tabAuthBasic, "txtAuthorizationBasicUsername", QRect(24, 46, 300, 24));
  lblAuthorizationBasicPassword =
      Label(tabAuthBasic, "lblAuthorizationBasicPassword", "Password:", QRect(24, 84, 120, 20));
  txtAuthorizationBasicPassword = Edit(tabAuthBasic, "txtAuthorizationBasicPassword", QRect(24, 106, 300, 24), true);

  lblAWSAccessKey = Label(tabAWSSignatureV4, "lblAWSAccessKey", "Access Key:", QRect(24, 24, 120, 20));
  txtAWSAccessKey = Edit(tabAWSSignatureV4, "txtAWSAccessKey", QRect(24, 46, 300, 24));
  lblAWSSecretKey = Label(tabAWSSignatureV4, "lblAWSSecretKey", "Secret Key:", QRect(24, 84, 120, 20));
  txtAWSSecretKey = Edit(tabAWSSignatureV4, "txtAWSSecretKey", QRect(24, 106, 300, 24), true);

  lblMethod = Label(tabRequest, "lblMethod", "Method", QRect(16, 8, 120, 18));
  cboMethods = new QComboBox(tabRequest);
  cboMethods->setObjectName("cboMethods");
  cboMethods->setEditable(false);
  cboMethods->setGeometry(16, 28, 300, 24);
  for (int i = 0; i < 10; ++i) {
    // Two columns of five: i = 7 gives column 1 and row 2, so its label sits at (336, 152) and its
    // edit at (336, 170). The object names count from 1, the arrays from 0, so this one is
    // txtParam8.
    int column = i / 5, row = i % 5;
    QString n = QString::number(i + 1);
    lblParam[i] = Label(tabRequest, ("lblParam" + n).toUtf8().constData(), "lblParam" + n,
                        QRect(16 + column * 320, 60 + row * 46, 300, 18));
    txtParam[i] = Edit(tabRequest, ("txtParam" + n).toUtf8().constData(),
                       QRect(16 + column * 320, 78 + row * 46, 300, 24));
  }
  lblBody = Label(tabRequest, "lblBody", "Body", QRect(660, 8, 200, 18));
  memoBody = new QPlainTextEdit(tabRequest);
  memoBody->setObjectName("memoBody");
  memoBody->setGeometry(660, 28, 280, 256);

  // Spans the full width and overlaps the top of the two buttons. They are created after it and so
  // lie above it and receive the clicks.
  lblLog = Label(Panel1, "lblLog", "Select an option", QRect(0, 322, Panel1->width(), 22));
  lblLog->setFont(Tahoma(16, true));
  lblLog->setAlignment(Qt::AlignCenter);
  btnPrevious = new QPushButton("Previous", Panel1);
  btnPrevious->setObjectName("btnPrevious");
  btnPrevious->setGeometry(8, 336, 100, 26);
  // The wizard starts on the first page, where there is nothing to go back to; btnNextClick
  // enables the button.
  btnPrevious->setEnabled(false);
  btnNext = new QPushButton("Next", Panel1);
  btnNext->setObjectName("btnNext");
  btnNext->setGeometry(Panel1->width() - 108, 336, 100, 26);

  pnlLog = Panel(pnlBody, "pnlLog");
  pnlLog->setGeometry(0, 365, pnlBody->width(), 806 - 365);
  memoLog = new QPlainTextEdit(pnlLog);
  memoLog->setObjectName("memoLog");
  memoLog->setGeometry(0, 0, pnlLog->width(), pnlLog->height());
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  // textChanged also fires when the program sets the text, so filling in the URL in FormCreate
  // runs this handler too.
  connect(txtURL, &QLineEdit::textChanged, this, [this] { Handle(&TFRMOpenAPIDemo::txtURLChange); });
  connect(txtAuthorizationBasicUsername, &QLineEdit::textChanged, this,
          [this] { Handle(&TFRMOpenAPIDemo::txtAuthorizationBasicUsernameChange); });
  connect(txtAuthorizationBasicPassword, &QLineEdit::textChanged, this,
          [this] { Handle(&TFRMOpenAPIDemo::txtAuthorizationBasicPasswordChange); });
  connect(txtAWSAccessKey, &QLineEdit::textChanged, this, [this] { Handle(&TFRMOpenAPIDemo::txtAWSAccessKeyChange); });
  connect(txtAWSSecretKey, &QLineEdit::textChanged, this, [this] { Handle(&TFRMOpenAPIDemo::txtAWSSecretKeyChange); });
  // Only the user's choice counts as a change, as with the form framework's drop-down list.
  connect(cboMethods, &QComboBox::activated, this, [this] { Handle(&TFRMOpenAPIDemo::cboMethodsChange); });
  connect(btnNext, &QPushButton::clicked, this, [this] { Handle(&TFRMOpenAPIDemo::btnNextClick); });
  connect(btnPrevious, &QPushButton::clicked, this, [this] { Handle(&TFRMOpenAPIDemo::btnPreviousClick); });
}

// Common entry for the event handlers. Qt does not support exceptions leaving a slot, so standard
// ones are caught here and shown; a handler that fails simply stops at that point. New signals
// should be connected the same way.
void TFRMOpenAPIDemo::Handle(void (TFRMOpenAPIDemo::*handler)()) {
  try {
    (this->*handler)();
  } catch (const std::exception& e) {
    ShowException(e.what());
  }
}

void TFRMOpenAPIDemo::ShowException(const std::string& message) {
  // Lives on the heap because open returns at once, while the box is still on the screen;
  // WA_DeleteOnClose frees it when the user closes it.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), QString::fromStdString(message), QMessageBox::Ok,
                              this);
  box->setObjectName("ErrorDisplay");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TFRMOpenAPIDemo::FormCreate() {
  // Only the buttons move between pages.
  PageControl1->tabBar()->hide();
  PageControl1->setCurrentWidget(tabEndpoint);
  cboMethods->addItem(kOperation);
  // Adding the first item selects it by itself. Resetting to -1 leaves the list without a choice,
  // so Next on the request page does nothing until the user picks an operation.
  cboMethods->setCurrentIndex(-1);
  // Shows the URL the API object already has. The change signal writes the same value straight
  // back.
  txtURL->setText(QString::fromStdString(GetOpenAPI_Test()->GetBaseURL()));
}

void TFRMOpenAPIDemo::txtURLChange() { GetOpenAPI_Test()->SetBaseURL(Text(txtURL)); }

void TFRMOpenAPIDemo::txtAuthorizationBasicUsernameChange() {
  GetOpenAPI_Test()->Authentication()->Basic()->SetUsername(Text(txtAuthorizationBasicUsername));
}

void TFRMOpenAPIDemo::txtAuthorizationBasicPasswordChange() {
  GetOpenAPI_Test()->Authentication()->Basic()->SetPassword(Text(txtAuthorizationBasicPassword));
}

void TFRMOpenAPIDemo::txtAWSAccessKeyChange() {}
void TFRMOpenAPIDemo::txtAWSSecretKeyChange() {}

// First hides and empties all ten parameters, then shows those the chosen operation needs. Picking
// the same entry again also fires the signal and so clears what was typed.
void TFRMOpenAPIDemo::cboMethodsChange() {
  for (int i = 0; i < 10; ++i) {
    lblParam[i]->hide();
    txtParam[i]->hide();
    txtParam[i]->clear();
  }
  lblBody->hide();
  memoBody->hide();
  if (cboMethods->currentText() == kOperation) {
    // The order is that of the arguments in btnNextClick, which reads txtParam 0 to 2 by position.
    // Reordering the captions alone would send values under the wrong names.
    const char* captions[] = {"aApi_key", "aIp_address", "aFields"};
    for (int i = 0; i < 3; ++i) {
      lblParam[i]->setText(captions[i]);
      lblParam[i]->show();
      txtParam[i]->show();
    }
  }
}

// Moves one page forward; on the request page, the last one, it runs the chosen operation instead
// and stays there.
void TFRMOpenAPIDemo::btnNextClick() {
  btnPrevious->setEnabled(true);
  QWidget* page = PageControl1->currentWidget();
  if (page == tabEndpoint) {
    PageControl1->setCurrentWidget(tabAuthBasic);
  } else if (page == tabAuthBasic || page == tabAWSSignatureV4) {
    PageControl1->setCurrentWidget(tabRequest);
  } else if (page == tabRequest) {
    if (cboMethods->currentText() == kOperation) {
      // The call returns the answer directly, so the window doesn't react until it is done. If it
      // throws, Handle shows the message and the log keeps its previous text; otherwise the new
      // answer replaces it.
      std::string answer = GetOpenAPI_Test()->Retrieve_the_location_of_an_IP_address(
          Text(txtParam[0]), Text(txtParam[1]), Text(txtParam[2]));
      memoLog->setPlainText(QString::fromStdString(answer));
    }
  }
}

// The way back from the request page leads to the basic credentials, and from there to the first
// page, where the button disables itself again. Entered values stay, as only the visible page
// changes.
void TFRMOpenAPIDemo::btnPreviousClick() {
  QWidget* page = PageControl1->currentWidget();
  if (page == tabAuthBasic || page == tabAWSSignatureV4) {
    PageControl1->setCurrentWidget(tabEndpoint);
    btnPrevious->setEnabled(false);
  } else if (page == tabRequest) {
    PageControl1->setCurrentWidget(tabAuthBasic);
  }
}

}  // namespace qvn
