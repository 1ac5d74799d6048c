#!/usr/bin/python3
"""Prints a workbook as JSON with a spreadsheet reader that is not the project's own:
{"sheets": [{"name": ..., "rows": [[value, ...], ...], "formats": {"B2": "0.0%", ...}}]}.
Values are as the reader gives them (numbers stay numbers, empty cells null); number formats
other than General are listed per cell."""
import json
import sys

import openpyxl


def main(path):
    book = openpyxl.load_workbook(path)
    sheets = []
    for sheet in book.worksheets:
        rows = []
        formats = {}
        for row in sheet.iter_rows():
            rows.append([cell.value for cell in row])
            for cell in row:
                if cell.value is not None and cell.number_format != "General":
                    formats[cell.coordinate] = cell.number_format
        sheets.append({"name": sheet.title, "rows": rows, "formats": formats})
    json.dump({"sheets": sheets}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
