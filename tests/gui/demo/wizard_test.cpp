// The wizard driven as a user would, on Qt's offscreen platform, against the geolocation
// stand-in over HTTPS.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "FRMOpenAPIDemo.h"
#include "openapi/qvnOpenAPI_Test.h"
#include "support/GeoStandIn.h"
#include "support/TestSupport.h"

using namespace qvn;

namespace {

// Gives the one QApplication a process may have, built on first use and never deleted.
// QApplication keeps references to argc and argv, so both are static and outlive the call.
QApplication& App() {
  static int argc = 1;
  static char name[] = "gui_demo";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Qt picks its platform plugin while the application object is constructed, so the variable
    // must be set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Gives each test a new form, while the API client behind GetOpenAPI_Test() is shared by all of
// them. What a test changes on the client therefore has to be undone, here or in the test itself.
class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // The client is reset before the form is built, so that StartState finds the default server in
    // txtURL whichever test ran before.
    GetOpenAPI_Test()->SetServer0();
    GetOpenAPI_Test()->Authentication()->Basic()->SetUsername("");
    GetOpenAPI_Test()->Authentication()->Basic()->SetPassword("");
    form = std::make_unique<TFRMOpenAPIDemo>();
    form->show();
  }
  void TearDown() override {
    form.reset();
    GetOpenAPI_Test()->SetServer0();
  }
  QWidget* Page() const { return form->PageControl1->currentWidget(); }
  void Next() { QTest::mouseClick(form->btnNext, Qt::LeftButton); }
  void Previous() { QTest::mouseClick(form->btnPrevious, Qt::LeftButton); }
  // Qt emits activated only for a user's choice, not for setCurrentIndex, so the signal is sent by
  // hand to run the form's handler.
  void ChooseOperation() {
    form->cboMethods->setCurrentIndex(0);
    emit form->cboMethods->activated(0);
  }
  // A failing ASSERT leaves only this helper; the calling test still goes on.
  void GoToRequest() {
    Next();
    Next();
    ASSERT_EQ(Page(), form->tabRequest);
  }
  // Null as long as the form has no error box, which makes it usable as a check that nothing
  // failed.
  QMessageBox* ErrorDisplay() const { return form->findChild<QMessageBox*>("ErrorDisplay"); }

  std::unique_ptr<TFRMOpenAPIDemo> form;
};

}  // namespace

TEST_F(Wizard, StartState) {
  EXPECT_EQ(form->windowTitle(), "qvnOpenAPI Demo");
  EXPECT_EQ(form->size(), QSize(1103, 806));
  EXPECT_EQ(Page(), form->tabEndpoint);
  EXPECT_FALSE(form->PageControl1->tabBar()->isVisible());
  EXPECT_FALSE(form->btnPrevious->isEnabled());
  EXPECT_EQ(form->txtURL->text().toStdString(), TqvnOpenAPI_Test::DefaultServer);
  // One operation is on offer, but the text shown is empty until the user picks it.
  EXPECT_EQ(form->cboMethods->count(), 1);
  EXPECT_EQ(form->cboMethods->currentText(), "");
  for (const char* name : {"pnlLeft", "Image1", "Label6", "Label10", "Label11", "pnlBody", "Panel1", "PageControl1",
                           "lblLog", "btnPrevious", "btnNext", "pnlLog", "memoLog", "tabEndpoint", "lblURL", "txtURL",
                           "tabAuthBasic", "txtAuthorizationBasicUsername", "txtAuthorizationBasicPassword",
                           "tabAWSSignatureV4", "txtAWSAccessKey", "txtAWSSecretKey", "tabRequest", "cboMethods",
                           "lblParam1", "txtParam10", "lblBody", "memoBody"})
    EXPECT_NE(form->findChild<QWidget*>(name), nullptr) << name;
}

TEST_F(Wizard, OpensCentredOnTheScreen) {
  const QRect screen = form->screen()->availableGeometry();
  EXPECT_EQ(form->pos(), ScreenCentredPosition(form->frameGeometry(), screen));
  struct Case {
    const char* Name;
    QRect Frame, Available;
    QPoint Expected;
  };
  // The first case gives (1920 - 1103) / 2 = 408 and (1080 - 806) / 2 = 137. The second adds the
  // screen's own origin: 1920 + 408 = 2328 and 40 + 117 = 157. In the third both differences are
  // negative, and the position stays at the screen's corner so that the title bar remains
  // reachable.
  const Case cases[] = {
      {"Fits", QRect(0, 0, 1103, 806), QRect(0, 0, 1920, 1080), QPoint(408, 137)},
      {"ScreenNotAtTheOrigin", QRect(0, 0, 1103, 806), QRect(1920, 40, 1920, 1040), QPoint(2328, 157)},
      {"WiderThanTheScreen", QRect(0, 0, 1103, 806), QRect(0, 0, 800, 600), QPoint(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ScreenCentredPosition(c.Frame, c.Available), c.Expected);
  }
}

TEST_F(Wizard, NavigationTable) {
  struct Step {
    const char* action;
    // A pointer to member lets the table name a page without a form; it is resolved against the
    // current form in the loop.
    QWidget* TFRMOpenAPIDemo::*expectedPage;
    bool previousEnabled;
  };
  // The last "next" starts on the request page and stays there, because that page has no
  // successor. Only the endpoint page disables Previous.
  const Step steps[] = {
      {"next", &TFRMOpenAPIDemo::tabAuthBasic, true},   {"previous", &TFRMOpenAPIDemo::tabEndpoint, false},
      {"next", &TFRMOpenAPIDemo::tabAuthBasic, true},   {"next", &TFRMOpenAPIDemo::tabRequest, true},
      {"previous", &TFRMOpenAPIDemo::tabAuthBasic, true}, {"next", &TFRMOpenAPIDemo::tabRequest, true},
      {"next", &TFRMOpenAPIDemo::tabRequest, true},
  };
  for (const auto& s : steps) {
    std::string(s.action) == "next" ? Next() : Previous();
    EXPECT_EQ(Page(), form.get()->*s.expectedPage) << s.action;
    EXPECT_EQ(form->btnPrevious->isEnabled(), s.previousEnabled) << s.action;
  }
  // The AWS page is reachable only in code; from there the buttons behave as the table says.
  form->PageControl1->setCurrentWidget(form->tabAWSSignatureV4);
  Next();
  EXPECT_EQ(Page(), form->tabRequest);
  form->PageControl1->setCurrentWidget(form->tabAWSSignatureV4);
  Previous();
  EXPECT_EQ(Page(), form->tabEndpoint);
  EXPECT_FALSE(form->btnPrevious->isEnabled());
}

TEST_F(Wizard, ChoosingTheOperationLaysOutThreeEmptySlots) {
  GoToRequest();
  // One text goes into a slot that will be shown and one into a slot that stays hidden, so the
  // check below proves that both kinds are cleared.
  form->txtParam[0]->setText("typed before");
  form->txtParam[5]->setText("other");
  ChooseOperation();
  const char* captions[] = {"aApi_key", "aIp_address", "aFields"};
  for (int i = 0; i < 10; ++i) {
    // isVisible is true only if all parents are visible too, so this works only with the request
    // page in front, which GoToRequest saw to.
    EXPECT_EQ(form->txtParam[i]->isVisible(), i < 3) << i;
    EXPECT_EQ(form->lblParam[i]->isVisible(), i < 3) << i;
    EXPECT_TRUE(form->txtParam[i]->text().isEmpty()) << i;
    if (i < 3) {
      EXPECT_EQ(form->lblParam[i]->text(), captions[i]);
    }
  }
  EXPECT_FALSE(form->memoBody->isVisible());
}

TEST_F(Wizard, NextBeforeAChoiceDoesNothing) {
  GoToRequest();
  // The marker text would be lost if Next cleared the log or wrote an answer into it.
  form->memoLog->setPlainText("unchanged");
  Next();
  EXPECT_EQ(form->memoLog->toPlainText(), "unchanged");
  EXPECT_EQ(ErrorDisplay(), nullptr);
}

TEST_F(Wizard, EditsReachTheClientAtOnce) {
  // setText emits textChanged but not textEdited, so this also covers changes made by code; the
  // credentials below are typed key by key.
  form->txtURL->setText("https://example.invalid:1");
  EXPECT_EQ(GetOpenAPI_Test()->GetBaseURL(), "https://example.invalid:1");
  Next();
  QTest::keyClicks(form->txtAuthorizationBasicUsername, "alice");
  QTest::keyClicks(form->txtAuthorizationBasicPassword, "s3cret");
  EXPECT_EQ(GetOpenAPI_Test()->Authentication()->Basic()->Username(), "alice");
  EXPECT_EQ(GetOpenAPI_Test()->Authentication()->Basic()->Password(), "s3cret");
  EXPECT_EQ(form->txtAuthorizationBasicPassword->echoMode(), QLineEdit::Password);
}

TEST_F(Wizard, LookupShowsTheAnswerAndErrorsShowTheMessageBox) {
  test::GeoStandIn standIn("gui-key");
  GetOpenAPI_Test()->TLSOptions()->SetRootCertFile(standIn.CertFile());
  form->txtURL->setText(QString::fromStdString(standIn.BaseURL()));
  // Credentials are kept on the client but this operation asks for no security.
  Next();
  form->txtAuthorizationBasicUsername->setText("alice");
  Next();
  ChooseOperation();
  form->txtParam[0]->setText("gui-key");
  form->txtParam[1]->setText("8.8.8.8");
  form->memoLog->setPlainText("previous");
  Next();
  EXPECT_EQ(ErrorDisplay(), nullptr);
  QString answer = form->memoLog->toPlainText();
  EXPECT_TRUE(answer.contains("\"ip_address\":\"8.8.8.8\"")) << answer.toStdString();
  EXPECT_TRUE(answer.contains("Mountain View"));
  EXPECT_EQ(standIn.LastAuthorization(), "");

  // Only the key differs from the successful lookup, so the error can come from nothing else.
  form->txtParam[0]->setText("wrong-key");
  Next();
  // Control is back here while the box is still open, so the form must show it without blocking; a
  // modal exec() would hold the click until someone closed it.
  QMessageBox* box = ErrorDisplay();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().contains(". {\"error\"")) << box->text().toStdString();
  // A failed lookup leaves the earlier answer in the log.
  EXPECT_EQ(form->memoLog->toPlainText(), answer);
  EXPECT_EQ(Page(), form->tabRequest);
  box->close();
  // The fixture does not reset the certificate file, so it is cleared here for the tests that
  // follow.
  GetOpenAPI_Test()->TLSOptions()->SetRootCertFile("");
}
