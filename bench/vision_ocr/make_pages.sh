#!/usr/bin/env bash
# Draws the OCR benchmark's ten A4 pages at 300 dpi (2480 x 3508 px) into
# OUT_DIR: cjk_1..5.png (Chinese with dates and figures) and latin_1..5.png
# (English in ASCII only, so neither the whole-page reading nor the european
# rerun applies). Needs pango1.0-tools, fonts-wqy-microhei and python3-pil.
set -euo pipefail
out="${1:?usage: make_pages.sh OUT_DIR}"
mkdir -p "$out"
cjk=(
  "民事起诉状\n原告：张三，男，汉族，住北京市朝阳区建国路88号。\n被告：李四，女，汉族，住上海市浦东新区世纪大道100号。\n诉讼请求：判令被告偿还借款人民币伍万元整及利息。\n事实与理由：2024年3月15日被告向原告借款，约定三个月内归还。"
  "证据目录\n一、借款合同一份，证明双方存在借贷关系。\n二、银行转账凭证一份，证明原告已实际交付借款。\n三、微信聊天记录截图若干，证明被告承认借款事实。\n四、催款通知书一份，证明原告曾多次催要。"
  "借款合同\n甲方（出借人）：张三\n乙方（借款人）：李四\n第一条 借款金额为人民币50000元。\n第二条 借款期限自2024年3月15日至2024年6月14日。\n第三条 年利率为百分之六，按月计息。"
  "收条\n今收到张三交来的货款人民币捌仟元整。\n收款人：李四\n日期：2023年12月1日\n备注：以上款项以银行转账方式支付，账号尾号为6688。\n本收条一式两份，双方各执一份，具有同等法律效力。"
  "答辩状\n答辩人对原告的诉讼请求有异议。\n一、原告主张的借款金额与实际不符。\n二、答辩人已于2024年5月20日归还部分借款。\n三、利息约定超过法律保护的上限，应予调整。\n综上，请求法院依法驳回原告的部分诉讼请求。"
)
latin=(
  "LOAN AGREEMENT\nThis agreement is made on March 15, 2024 between John Smith (the Lender)\nand Mary Jones (the Borrower). The Lender agrees to lend the sum of\nUSD 50,000 to the Borrower, to be repaid in full within three months."
  "INVOICE 2024-03-15\nInvoice number: INV-20240315-0042\nBill to: Acme Trading Company, 100 Main Street, Springfield\nDescription: consulting services for the first quarter of 2024\nAmount due: USD 8,000.00, payable within thirty days."
  "STATEMENT OF CLAIM\nThe plaintiff claims repayment of the loan together with interest\nat the agreed rate of six percent per year from the due date until\npayment, and the costs of these proceedings."
  "NOTICE OF DEMAND\nDear Ms Jones,\nWe write on behalf of our client John Smith regarding the loan of\nUSD 50,000 made on March 15, 2024. Payment was due on June 14, 2024\nand remains outstanding. Please pay the full amount within ten days."
  "WITNESS STATEMENT\nI, Peter Brown, of 42 Oak Avenue, Riverside, state as follows.\nOn March 15, 2024 I was present when John Smith handed a cheque to\nMary Jones. I saw her sign a receipt for the amount of USD 50,000.\nI believe that the facts stated in this statement are true."
)
draw() {  # draw NAME TEXT FONT
  local tmp="$out/.$1.text.png"
  printf '%b\n' "$2" | pango-view --no-display --font="$3" --dpi=300 --margin=0 --background=white \
    -o "$tmp" /dev/stdin
  /usr/bin/python3 - "$tmp" "$out/$1" <<'EOF'
import sys
from PIL import Image
text = Image.open(sys.argv[1]).convert("L")
page = Image.new("L", (2480, 3508), 255)
page.paste(text, (236, 300))
page.save(sys.argv[2], dpi=(300, 300))
EOF
  rm -f "$tmp"
}
for i in 0 1 2 3 4; do
  draw "cjk_$((i + 1)).png" "${cjk[$i]}" "WenQuanYi Micro Hei 12"
  draw "latin_$((i + 1)).png" "${latin[$i]}" "DejaVu Sans 12"
done
