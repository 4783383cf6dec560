#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

namespace kivro {

// A one-line dot-matrix display: every character is a 5x7 cell of square dots, lit or unlit,
// with one dot of space between cells. Only painting; no animation.
class LcdClock : public QFrame {
    Q_OBJECT
public:
    static constexpr int GlyphWidth = 5;
    static constexpr int GlyphHeight = 7;

    explicit LcdClock(QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);

    QColor background() const { return m_background; }
    QColor pixelOn() const { return m_pixelOn; }
    QColor PixelOff() const { return m_pixelOff; }
    int dotSize() const { return m_dotSize; }
    int dotSpacing() const { return m_dotSpacing; }
    int borderSpace() const { return m_borderSpace; }
    // -128 (dark) .. 127 (the lit colour as given).
    int intensity() const { return m_intensity; }
    void setIntensity(int intensity);

    // The rows of a character's cell, top to bottom; bit 4 is the leftmost dot.
    static const quint8* glyph(QChar c);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor litColour() const;

    QString m_text;
    QColor m_background{Qt::black};
    QColor m_pixelOn{Qt::red};
    QColor m_pixelOff{0x80, 0x00, 0x00}; // maroon
    int m_dotSize = 2;
    int m_dotSpacing = 1;
    int m_borderSpace = 3;
    int m_intensity = 127;
};

} // namespace kivro
