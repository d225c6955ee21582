#pragma once

// The CSV the program writes, read back as a user's tools read it: parsed by
// Python's csv module (tests/csvTable.py, run as a child process), not by
// code of ours.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <cmath>
#include <limits>
#include <vector>

struct CsvTable {
    QStringList header;
    std::vector<std::vector<double>> rows;
    QString error; // what is wrong with the text; empty when it is a table

    // The row whose column is largest (the first of equals), or -1.
    int largestRow(int column) const
    {
        int best = -1;
        for (int i = 0; i < int(rows.size()); ++i)
            if (best < 0 || rows[i][column] > rows[best][column])
                best = i;
        return best;
    }
};

// An empty field, which has no value, reads as NaN too: the CSV's text
// tells the two apart.
inline double csvNumber(const QJsonValue &value)
{
    if (value.isDouble())
        return value.toDouble();
    if (value.isNull())
        return std::numeric_limits<double>::quiet_NaN();
    const QString text = value.toString();
    if (text == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    return text.startsWith('-') ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
}

inline CsvTable readCsv(const QByteArray &csv)
{
    CsvTable table;
    // RFC 4180: every line, the last one too, ends in CR LF.
    if (!csv.endsWith("\r\n") || csv.count("\r\n") != csv.count('\n') || csv.count('\r') != csv.count('\n')) {
        table.error = "lines do not all end in CR LF";
        return table;
    }
    QProcess python;
    python.start("/usr/bin/python3", {QFINDTESTDATA("csvTable.py")});
    if (!python.waitForStarted(10000)) {
        table.error = "/usr/bin/python3 did not start";
        return table;
    }
    python.write(csv);
    python.closeWriteChannel();
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        table.error = "csvTable.py: " + QString::fromUtf8(python.readAllStandardError());
        return table;
    }
    const QJsonObject parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    for (const QJsonValue &name : parsed["header"].toArray())
        table.header << name.toString();
    for (const QJsonValue &row : parsed["rows"].toArray()) {
        std::vector<double> numbers;
        for (const QJsonValue &field : row.toArray())
            numbers.push_back(csvNumber(field));
        table.rows.push_back(std::move(numbers));
    }
    return table;
}
