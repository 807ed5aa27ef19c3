// The demo's window: a four-page wizard (endpoint, Basic authentication, AWS keys, request) over
// the process-wide generated geolocation client. Object names are the form's control names.
#pragma once
#include <QWidget>
#include <functional>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace qvn {

// Where a window whose frame is frame goes to stand centred on the available area of a screen;
// one larger than the area keeps its top-left corner (and title bar) inside it.
QPoint ScreenCentredPosition(const QRect& frame, const QRect& available);

class TFRMOpenAPIDemo : public QWidget {
  Q_OBJECT

 public:
  explicit TFRMOpenAPIDemo(QWidget* parent = nullptr);

  // Controls, named as the form names them.
  QFrame *pnlLeft, *pnlBody, *Panel1, *pnlLog;
  QLabel *Image1, *Label6, *Label10, *Label11, *lblLog;
  QTabWidget* PageControl1;
  QWidget *tabEndpoint, *tabAuthBasic, *tabAWSSignatureV4, *tabRequest;
  QPushButton *btnPrevious, *btnNext;
  QPlainTextEdit* memoLog;
  QLabel *lblURL, *lblAuthorizationBasicUsername, *lblAuthorizationBasicPassword, *lblAWSAccessKey, *lblAWSSecretKey;
  QLineEdit *txtURL, *txtAuthorizationBasicUsername, *txtAuthorizationBasicPassword, *txtAWSAccessKey,
      *txtAWSSecretKey;
  QLabel* lblMethod;
  QComboBox* cboMethods;
  QLabel* lblParam[10];
  QLineEdit* txtParam[10];
  QLabel* lblBody;
  QPlainTextEdit* memoBody;

  // The handlers.
  void FormCreate();
  void txtURLChange();
  void txtAuthorizationBasicUsernameChange();
  void txtAuthorizationBasicPasswordChange();
  void txtAWSAccessKeyChange();
  void txtAWSSecretKeyChange();
  void cboMethodsChange();
  void btnNextClick();
  void btnPreviousClick();

  // The default error display: an error that leaves a handler is shown in a message box
  // (object name "ErrorDisplay"), opened without blocking the caller.
  void ShowException(const std::string& message);

 private:
  void BuildControls();
  // Runs a handler the way the form framework does: an error that leaves it is displayed.
  void Handle(void (TFRMOpenAPIDemo::*handler)());
};

}  // namespace qvn
