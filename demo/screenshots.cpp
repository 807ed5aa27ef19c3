// Renders each wizard page to a PNG file (docs/wizard-*.png): run under a real X display (Xvfb)
// by scripts/screenshots.sh, with the stand-in's address so the Request page shows an answer.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <iostream>

#include "FRMOpenAPIDemo.h"
#include "openapi/qvnOpenAPI_Test.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: wizard-screenshots OUTDIR SERVER CACERT APIKEY\n";
    return 2;
  }
  QApplication app(argc, argv);
  std::string out = argv[1];
  qvn::GetOpenAPI_Test()->SetBaseURL(argv[2]);
  qvn::GetOpenAPI_Test()->TLSOptions()->SetRootCertFile(argv[3]);
  qvn::GetOpenAPI_Test()->TLSOptions()->SetVerifyCertificate(true);
  qvn::TFRMOpenAPIDemo form;
  form.show();
  auto shot = [&](const char* name) {
    QTest::qWait(200);
    form.grab().save(QString::fromStdString(out + "/wizard-" + name + ".png"));
  };
  shot("1-endpoint");
  form.btnNext->click();
  form.txtAuthorizationBasicUsername->setText("alice");
  form.txtAuthorizationBasicPassword->setText("secret");
  shot("2-basic-auth");
  form.PageControl1->setCurrentWidget(form.tabAWSSignatureV4);
  shot("3-aws");
  form.btnNext->click();
  form.cboMethods->setCurrentIndex(0);
  emit form.cboMethods->activated(0);
  form.txtParam[0]->setText(argv[4]);
  form.txtParam[1]->setText("8.8.8.8");
  form.btnNext->click();
  shot("4-request");
  return form.memoLog->toPlainText().isEmpty() ? 1 : 0;
}
